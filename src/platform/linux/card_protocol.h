// SPDX-License-Identifier: GPL-3.0-or-later
// The messages of a card-window connection, between the app's side (card_app_side.h) and the card
// process's side (card_process_side.h). Each is one JSON object (card_channel.h). The app's side
// sends requests {"op", "id", "win", ...}; the card process's side answers each request that has an
// id with {"reply": id, "ok": value} or {"reply": id, "error": message}, and sends events
// {"event", ...} of its own (card_message.h reads them).
#pragma once

namespace wf::platform::linux_os::card_protocol {

// Requests, from the app's side.
inline constexpr const char* PREPARE = "prepare";    // {"page"}: lay out a sample page ahead
inline constexpr const char* CREATE = "create";      // {"win", "desc", "methods"}: a new card window
inline constexpr const char* SHOW = "show";          // {"win"}
inline constexpr const char* HIDE = "hide";          // {"win"}
inline constexpr const char* MOVE = "move";          // {"win", "x", "y"}
inline constexpr const char* POSITION = "position";  // {"win"}: answered {"x", "y"}
inline constexpr const char* DESTROY = "destroy";    // {"win"}
inline constexpr const char* SCRIPT = "script";      // {"win", "script"}: run a script in the page
inline constexpr const char* ANSWER = "answer";      // {"call", "result" | "error"}: a bridge call's answer
inline constexpr const char* QUIT = "quit";          // end the card process
#if WRENFOLD_CARD_PROBES
// Probes for tests and benchmarks, in builds with WRENFOLD_CARD_PROBES only.
inline constexpr const char* EVALUATE = "evaluate";  // {"win", "body"}: the value of an async script
inline constexpr const char* XID = "xid";            // {"win"}: the window's X11 id
#endif

// Events, from the card process's side.
inline constexpr const char* CALL = "call";      // {"call", "win", "method", "args"}: a bridge call
inline constexpr const char* CLOSED = "closed";  // {"win"}: the window has closed
inline constexpr const char* SHOWN = "shown";    // {"title"}: a window with a page is on screen

}  // namespace wf::platform::linux_os::card_protocol
