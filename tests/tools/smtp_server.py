#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A small SMTP server for the local backend's mail tests, on 127.0.0.1.

It offers STARTTLS (with the certificate given) and, only after it, AUTH PLAIN and LOGIN against one
user; it refuses mail before both. Each accepted message is written to the mail folder as N.eml,
with an envelope line "X-Envelope: FROM -> TO" on top. --refuse-data answers every message with
554, as a server whose relay is down. Writes its port to --port-file once it listens.
"""
import argparse
import asyncio
import base64
import os
import ssl


class Session:
    def __init__(self, args, tls, reader, writer):
        self.args, self.tls, self.reader, self.writer = args, tls, reader, writer
        self.secure = False
        self.authed = False
        self.sender = None
        self.rcpts = []

    async def reply(self, text):
        self.writer.write((text + "\r\n").encode())
        await self.writer.drain()

    async def line(self):
        data = await self.reader.readline()
        if not data:
            raise ConnectionError("closed")
        return data.decode("utf-8", "replace").rstrip("\r\n")

    async def run(self):
        await self.reply("220 test.invalid ESMTP ready")
        while True:
            cmd = await self.line()
            verb = cmd.split(" ", 1)[0].upper()
            arg = cmd[len(verb):].strip()
            if verb in ("EHLO", "HELO"):
                caps = ["250-test.invalid", "250-8BITMIME"]
                caps.append("250-AUTH PLAIN LOGIN" if self.secure else "250-STARTTLS")
                caps.append("250 SIZE 1000000")
                for c in caps:
                    self.writer.write((c + "\r\n").encode())
                await self.writer.drain()
            elif verb == "STARTTLS":
                await self.reply("220 go ahead")
                await self.writer.start_tls(self.tls)
                self.secure = True
                self.authed = False
            elif verb == "AUTH":
                if not self.secure:
                    await self.reply("538 encryption required")
                    continue
                parts = arg.split(" ")
                mech = parts[0].upper()
                if mech == "PLAIN":
                    blob = parts[1] if len(parts) > 1 else None
                    if blob is None:
                        await self.reply("334 ")
                        blob = await self.line()
                    fields = base64.b64decode(blob).split(b"\0")
                    user, password = fields[1].decode(), fields[2].decode()
                elif mech == "LOGIN":
                    if len(parts) > 1:
                        user = base64.b64decode(parts[1]).decode()
                    else:
                        await self.reply("334 VXNlcm5hbWU6")
                        user = base64.b64decode(await self.line()).decode()
                    await self.reply("334 UGFzc3dvcmQ6")
                    password = base64.b64decode(await self.line()).decode()
                else:
                    await self.reply("504 unknown mechanism")
                    continue
                if user == self.args.user and password == self.args.password:
                    self.authed = True
                    await self.reply("235 authenticated")
                else:
                    await self.reply("535 authentication failed")
            elif verb == "MAIL":
                if not (self.secure and self.authed):
                    await self.reply("530 authentication required")
                    continue
                self.sender = arg.split(":", 1)[1].strip().split(" ")[0]
                self.rcpts = []
                await self.reply("250 ok")
            elif verb == "RCPT":
                if self.sender is None:
                    await self.reply("503 MAIL first")
                    continue
                self.rcpts.append(arg.split(":", 1)[1].strip())
                await self.reply("250 ok")
            elif verb == "DATA":
                if not self.rcpts:
                    await self.reply("503 RCPT first")
                    continue
                await self.reply("354 end with .")
                lines = []
                while True:
                    raw = await self.reader.readline()
                    if raw in (b".\r\n", b".\n", b""):
                        break
                    if raw.startswith(b".."):
                        raw = raw[1:]
                    lines.append(raw)
                if self.args.refuse_data:
                    await self.reply("554 relay is down")
                else:
                    n = len(os.listdir(self.args.mail_dir))
                    path = os.path.join(self.args.mail_dir, "%d.eml" % n)
                    with open(path + ".part", "wb") as f:
                        f.write(("X-Envelope: %s -> %s\r\n" % (self.sender, ",".join(self.rcpts))).encode())
                        f.write(b"".join(lines))
                    os.rename(path + ".part", path)
                    await self.reply("250 queued")
                self.sender, self.rcpts = None, []
            elif verb == "RSET":
                self.sender, self.rcpts = None, []
                await self.reply("250 ok")
            elif verb == "NOOP":
                await self.reply("250 ok")
            elif verb == "QUIT":
                await self.reply("221 bye")
                self.writer.close()
                return
            else:
                await self.reply("502 not implemented")


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--mail-dir", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--refuse-data", action="store_true")
    args = p.parse_args()
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)

    async def handle(reader, writer):
        try:
            await Session(args, tls, reader, writer).run()
        except (ConnectionError, ssl.SSLError, IndexError, ValueError):
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".part", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".part", args.port_file)
    async with server:
        await server.serve_forever()


asyncio.run(main())
