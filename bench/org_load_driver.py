#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The load driver of bench/org-load (which starts PostgreSQL and passes --admin and --pg-url).

Each run starts fresh backends (a new PostgreSQL database, or a new SQLite data folder), signs up one
account per client, and has every client send its corrections one after another, spread over the
backends, with one token refresh half-way. Afterwards each user's usage row for today must equal the
sum the backend's token count gives for the answers that client received.
"""
import argparse, http.client, json, os, re, shutil, statistics, subprocess, tempfile, threading, time

KEY = "bench-anon-key"
TEXTS = [
    "I beleive it is teh best way to lern.",
    "Wen i woz yung i wantid to be a docter becos i liked helping pepole.",
    "Thay went their to by sum bred and milk for the weekend.",
    "The meating is on wensday at three in the big room.",
]


def estimate(n_bytes):
    return (n_bytes + 3) // 4


class Backend:
    def __init__(self, binary, data_dir, database):
        os.makedirs(data_dir, exist_ok=True)
        self.log = os.path.join(data_dir, "backend.log")
        args = [binary, "--port", "0", "--data-dir", data_dir, "--anon-key", KEY]
        if database:
            args += ["--database", database]
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
        self.port = None
        for _ in range(600):
            with open(self.log) as f:
                m = re.search(r"Listening on http://127\.0\.0\.1:(\d+)", f.read())
            if m:
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if not self.port:
            raise SystemExit("a backend did not start:\n" + open(self.log).read()[-2000:])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def call(port, method, path, body=None, token=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"apikey": KEY, "Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    c.request(method, path, json.dumps(body) if body is not None else None, headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def run_once(args, database, data_root, processes):
    backends = [Backend(args.binary, os.path.join(data_root, "b%d" % i), database) for i in range(processes)]
    try:
        ports = [b.port for b in backends]
        errors = []
        latencies = []
        expected = {}
        tokens = {}
        lock = threading.Lock()

        def client(i):
            email = "pupil%d@school.example" % i
            s, d = call(ports[i % len(ports)], "POST", "/auth/v1/signup", {"email": email, "password": "correct horse"})
            if s != 200:
                with lock:
                    errors.append("signup %d" % s)
                return
            session = json.loads(d)
            token, refresh = session["access_token"], session["refresh_token"]
            total = 0
            for j in range(args.requests):
                if j == args.requests // 2:
                    s, d = call(ports[(i + j) % len(ports)], "POST", "/auth/v1/token?grant_type=refresh_token",
                                {"refresh_token": refresh})
                    if s != 200:
                        with lock:
                            errors.append("refresh %d" % s)
                    else:
                        token = json.loads(d)["access_token"]
                text = TEXTS[(i + j) % len(TEXTS)]
                t0 = time.perf_counter()
                s, d = call(ports[(i + j) % len(ports)], "POST", "/functions/v1/correct", {"text": text}, token)
                dt = time.perf_counter() - t0
                if s != 200:
                    with lock:
                        errors.append("correct %d" % s)
                    continue
                corrected = json.loads(d)["corrected"]
                total += max(1, estimate(len(text.encode())) + estimate(len(corrected.encode())))
                with lock:
                    latencies.append(dt)
            with lock:
                expected[email] = total
                tokens[email] = (token, i)

        t0 = time.perf_counter()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall = time.perf_counter() - t0
        wrong = 0
        for email, total in expected.items():
            token, i = tokens[email]
            s, d = call(ports[(i + 1) % len(ports)], "GET", "/rest/v1/usage_daily?select=tokens_used,day", None, token)
            if s != 200 or json.loads(d)[0]["tokens_used"] != total:
                wrong += 1
        return {"wall": wall, "errors": errors, "wrong_usage": wrong, "users": len(expected),
                "latencies": latencies, "requests": len(latencies)}
    finally:
        for b in backends:
            b.stop()


def create_database(admin, name):
    subprocess.run(["psql", admin, "-q", "-c", "CREATE DATABASE " + name], check=True, stdout=subprocess.DEVNULL)


def describe(label, results):
    walls = [r["wall"] for r in results]
    rates = [r["requests"] / r["wall"] for r in results]
    lat = sorted(x for r in results for x in r["latencies"])
    errors = sum(len(r["errors"]) for r in results)
    wrong = sum(r["wrong_usage"] for r in results)
    print("%s: %d runs, %d errors, %d users with a wrong usage row" % (label, len(results), errors, wrong))
    if errors:
        print("  errors:", sorted(set(e for r in results for e in r["errors"])))
    print("  wall s        min %.2f  median %.2f  max %.2f" % (min(walls), statistics.median(walls), max(walls)))
    print("  corrections/s min %.1f  median %.1f  max %.1f" % (min(rates), statistics.median(rates), max(rates)))
    if lat:
        print("  answer ms     min %.1f  median %.1f  p95 %.1f  max %.1f" %
              (lat[0] * 1000, statistics.median(lat) * 1000, lat[int(len(lat) * 0.95)] * 1000, lat[-1] * 1000))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--admin", required=True)
    p.add_argument("--pg-url", required=True, help="postgresql:// address with DBNAME for the database")
    p.add_argument("--processes", type=int, default=4)
    p.add_argument("--clients", type=int, default=50)
    p.add_argument("--requests", type=int, default=20)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    print("conditions: %d clients at once, %d corrections each (one refresh half-way), %d cores, %s" %
          (args.clients, args.requests, os.cpu_count(), time.strftime("%Y-%m-%d %H:%M")))
    root = tempfile.mkdtemp(prefix="wf-org-load-")
    try:
        pg, lite = [], []
        for run in range(args.runs):
            name = "wf_load_%d_%d" % (os.getpid(), run)
            create_database(args.admin, name)
            pg.append(run_once(args, args.pg_url.replace("DBNAME", name), os.path.join(root, "pg%d" % run),
                               args.processes))
            lite.append(run_once(args, None, os.path.join(root, "lite%d" % run), 1))
        describe("%d processes on one PostgreSQL" % args.processes, pg)
        describe("1 process on SQLite", lite)
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
