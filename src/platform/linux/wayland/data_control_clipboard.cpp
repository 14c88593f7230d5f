// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "support/threads.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace wf::platform::linux_os::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The text formats, the one preferred first.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};
// Formats that name no content (X11 selection machinery seen through XWayland).
const char* const kNoContent[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE"};

// 256u << 20 is 268,435,456 bytes. Saving shares this one allowance among all the formats
// together; reading text applies it to the single format fetched.
constexpr std::size_t kMaxKept = 256u << 20;
// The longest wait for each piece of data while saving; the next constant bounds the whole save,
// however many formats there are.
constexpr auto kPerAnswer = 10s;
constexpr auto kAllAnswers = 40s;
constexpr auto kTextAnswer = 5s;
// Fetches that come sooner than this after a write are answered but not counted in `served`.
constexpr auto kManagerFetch = 25ms;

using Formats = std::vector<std::pair<std::string, std::string>>;  // type, bytes; in the owner's order

// What save_content hands out as an opaque ClipboardContent; restore_content finds the formats
// again by casting to this type.
class KeptContent : public ClipboardContent {
 public:
  explicit KeptContent(Formats f) : formats(std::move(f)) {}
  Formats formats;
};

// Both ends stay -1 when pipe2 fails, so whoever makes a Pipe must check `read` before using it.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // A reader must drop its own write end before reading: end of file comes only when every write
  // end is closed. The -1 keeps the destructor from closing the number a second time.
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

}  // namespace

// Split by thread. The protocol objects and formats are touched only on the connection's thread
// and need no lock; `changes`, `served` and `written_at` are reached under `mutex`. Listeners hold
// a plain pointer to this struct, so it must outlive the protocol objects.
struct DataControlClipboard::State {
  std::shared_ptr<WaylandConnection> connection;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  // On the connection's thread:
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;  // announced, types so far
  zwlr_data_control_offer_v1* selection = nullptr;
  std::vector<std::string> selection_types;
  zwlr_data_control_source_v1* source = nullptr;  // this process's, while it owns the clipboard
  std::shared_ptr<const Formats> source_formats;
  // Shared with the callers:
  std::mutex mutex;
  std::condition_variable cv;
  // Goes up with each selection event, including one that reports an empty clipboard.
  std::uint64_t changes = 0;
  std::uint64_t served = 0;  // fetches of the last written content that count
  Clock::time_point written_at{};

  void own(std::shared_ptr<const Formats> formats);
};

namespace {

// Types arrive one per event, after the offer is announced and before it is named as a selection,
// so they are gathered in `offers` meanwhile.
void offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
  auto* s = static_cast<DataControlClipboard::State*>(data);
  auto it = s->offers.find(offer);
  if (it != s->offers.end()) it->second.emplace_back(type);
}

const zwlr_data_control_offer_v1_listener kOfferListener = {offer_type};

// The listener has to be added within this event, because the offer's type events follow directly
// and would otherwise find none.
void device_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<DataControlClipboard::State*>(data);
  s->offers[offer] = {};
  zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, s);
}

// Makes the announced offer the current one, or none when `offer` is null. The offer it replaces
// is destroyed here, as nothing else refers to it any longer.
void device_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<DataControlClipboard::State*>(data);
  if (s->selection && s->selection != offer) zwlr_data_control_offer_v1_destroy(s->selection);
  s->selection = offer;
  s->selection_types.clear();
  if (offer) {
    auto it = s->offers.find(offer);
    // The types move out before the map entry is erased; from here on the offer is held by
    // `selection` alone.
    if (it != s->offers.end()) s->selection_types = std::move(it->second);
  }
  s->offers.erase(offer);
  {
    std::lock_guard lock(s->mutex);
    ++s->changes;
  }
  s->cv.notify_all();
}

void device_finished(void* data, zwlr_data_control_device_v1* device) {
  auto* s = static_cast<DataControlClipboard::State*>(data);
  zwlr_data_control_device_v1_destroy(device);
  // own() looks for this null before it uses the device.
  s->device = nullptr;
}

void device_primary(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  // The primary selection is not this program's business.
  auto* s = static_cast<DataControlClipboard::State*>(data);
  // A primary offer is announced through device_data_offer like any other, so it has to be taken
  // out of the map and destroyed here, or such offers would pile up.
  if (offer) {
    s->offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }
}

const zwlr_data_control_device_v1_listener kDeviceListener = {device_data_offer, device_selection,
                                                              device_finished, device_primary};

// Writes the bytes to the reader on a thread of its own: a reader that takes its time holds up
// nothing else.
void serve(std::shared_ptr<const Formats> formats, std::string type, int fd) {
  // The thread shares ownership of the formats, so the bytes stay valid even if the clipboard is
  // rewritten while a slow reader is still taking them.
  support::threads::start_detached([formats, type = std::move(type), fd] {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    for (const auto& [t, bytes] : *formats) {
      // For a type that is not among the formats nothing is written, and the reader sees an empty
      // answer once the descriptor closes.
      if (t != type) continue;
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      break;
    }
    ::close(fd);
  });
}

// The descriptor belongs to this function: it is closed here or handed to serve(), which closes
// it. Otherwise the reader would wait for an end of file that never comes.
void source_send(void* data, zwlr_data_control_source_v1* source, const char* type, int fd) {
  auto* s = static_cast<DataControlClipboard::State*>(data);
  if (source != s->source || !s->source_formats) {
    ::close(fd);
    return;
  }
  serve(s->source_formats, type, fd);
  {
    std::lock_guard lock(s->mutex);
    // Counts the request, not the finished transfer. With content written at 0 ms, a fetch at 10
    // ms is served but leaves the count alone, while one at 30 ms raises it and satisfies
    // wait_until_served.
    if (Clock::now() - s->written_at >= kManagerFetch) ++s->served;
  }
  s->cv.notify_all();
}

void source_cancelled(void* data, zwlr_data_control_source_v1* source) {
  auto* s = static_cast<DataControlClipboard::State*>(data);
  // The cancelled source need not be the current one, so the state is cleared only on a match; the
  // source itself is destroyed in both cases.
  if (source == s->source) {
    s->source = nullptr;
    s->source_formats.reset();
  }
  zwlr_data_control_source_v1_destroy(source);
}

const zwlr_data_control_source_v1_listener kSourceListener = {source_send, source_cancelled};

bool is_content(const std::string& type) {
  return std::none_of(std::begin(kNoContent), std::end(kNoContent), [&](const char* t) { return type == t; });
}

// Reads what the owner writes into the pipe until it closes it, at most `limit` bytes, each piece
// within `bound` and all before `deadline`. Absent when it takes longer or gives more.
std::optional<std::string> read_all(int fd, std::size_t limit, Clock::duration bound,
                                    Clock::time_point deadline) {
  std::string out;
  char buf[65536];
  for (;;) {
    // The shorter limit wins: with a 10 s bound and 3 s left to the deadline, the wait is 3 s.
    const auto left = std::min<Clock::duration>(bound, deadline - Clock::now());
    if (left <= Clock::duration::zero()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // The cast drops fractions of a millisecond, so the 1 added below rounds up; without it the
    // last 0.4 ms would become a zero timeout and the loop would spin.
    const int r = ::poll(
        &p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    // Checked before appending, so `out` never grows past the limit; content of exactly `limit`
    // bytes is still accepted.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Makes this process the clipboard's owner with the given formats, replacing any source it had.
// Null or empty formats clear the clipboard instead.
void DataControlClipboard::State::own(std::shared_ptr<const Formats> formats) {
  // On the connection's thread.
  if (source) {
    zwlr_data_control_source_v1_destroy(source);
    source = nullptr;
  }
  source_formats.reset();
  if (!device) return;
  if (!formats || formats->empty()) {
    zwlr_data_control_device_v1_set_selection(device, nullptr);
    return;
  }
  source = zwlr_data_control_manager_v1_create_data_source(manager);
  zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
  // All types must be offered before set_selection; the protocol forbids adding any to a source
  // already in use.
  for (const auto& [type, bytes] : *formats) zwlr_data_control_source_v1_offer(source, type.c_str());
  source_formats = std::move(formats);
  {
    // Reset before the selection is set, so that every fetch counted from here on is one of the
    // new content.
    std::lock_guard lock(mutex);
    written_at = Clock::now();
    served = 0;
  }
  zwlr_data_control_device_v1_set_selection(device, source);
}

// Returns null when the compositor lacks the data-control protocol or there is no seat, leaving
// the caller to choose another clipboard.
std::shared_ptr<DataControlClipboard> DataControlClipboard::create(
    std::shared_ptr<WaylandConnection> connection) {
  if (!connection->offers(zwlr_data_control_manager_v1_interface.name) || !connection->seat()) return nullptr;
  auto s = std::make_shared<State>();
  s->connection = connection;
  // The lambda refers to locals, here and in the other methods, which relies on call() returning
  // only after it has run.
  connection->call([&] {
    // Version 2 of the protocol is the one that added the primary selection, whose events
    // device_primary handles.
    s->manager = static_cast<zwlr_data_control_manager_v1*>(
        connection->bind(&zwlr_data_control_manager_v1_interface, 2));
    s->device = zwlr_data_control_manager_v1_get_data_device(s->manager, connection->seat());
    zwlr_data_control_device_v1_add_listener(s->device, &kDeviceListener, s.get());
  });
  // The current content arrives at once.
  connection->sync();
  return std::shared_ptr<DataControlClipboard>(new DataControlClipboard(s));
}

DataControlClipboard::DataControlClipboard(std::shared_ptr<State> state) : state_(std::move(state)) {}
DataControlClipboard::~DataControlClipboard() {
  // The protocol objects go on the connection's thread, which dispatches their events: once they
  // are destroyed no event reaches the state, which may then go with this object.
  const auto s = state_;
  try {
    s->connection->call([s] {
      // These are offers announced but not yet selected. device_selection takes the current one
      // out of the map, so destroying `selection` below does not destroy an offer twice.
      for (const auto& [offer, types] : s->offers) zwlr_data_control_offer_v1_destroy(offer);
      s->offers.clear();
      if (s->selection) zwlr_data_control_offer_v1_destroy(s->selection);
      s->selection = nullptr;
      if (s->source) zwlr_data_control_source_v1_destroy(s->source);
      s->source = nullptr;
      s->source_formats.reset();
      if (s->device) zwlr_data_control_device_v1_destroy(s->device);
      s->device = nullptr;
      if (s->manager) zwlr_data_control_manager_v1_destroy(s->manager);
      s->manager = nullptr;
    });
  } catch (const std::exception&) {
    // A lost connection dispatches nothing more.
  }
}

namespace {

// Asks the current owner for one format; the caller reads the pipe's end that comes back. Absent
// when the clipboard holds nothing.
struct Request {
  // Shared rather than held by value: a copied Pipe would close the same descriptors twice.
  std::shared_ptr<Pipe> pipe;
  std::string type;
};

}  // namespace

// Only the request is made on the connection's thread; the waiting happens on the caller's. That
// matters when this process owns the clipboard itself, because source_send must run on the
// connection's thread to answer the very request being waited for.
std::string DataControlClipboard::read_text_on_connection() {
  auto s = state_;
  std::optional<Request> request;
  s->connection->call([&] {
    if (!s->selection) return;
    // The order of kTextTypes decides, not the owner's: for an owner that lists STRING and then
    // UTF8_STRING, UTF8_STRING is fetched.
    for (const char* want : kTextTypes)
      if (std::find(s->selection_types.begin(), s->selection_types.end(), want) != s->selection_types.end()) {
        auto pipe = std::make_shared<Pipe>();
        if (pipe->read < 0) throw ClipboardError("cannot make a pipe to read the clipboard");
        zwlr_data_control_offer_v1_receive(s->selection, want, pipe->write);
        request = Request{pipe, want};
        return;
      }
  });
  // Reached with no request when the clipboard is empty or holds no text format, such as an image
  // alone.
  if (!request) return "";
  // libwayland sends a duplicate of the descriptor, so closing this one does not cut the owner
  // off.
  request->pipe->close_write();
  // The same 5 s is both the bound for a piece and the deadline, so the whole text must arrive
  // within it.
  auto text = read_all(request->pipe->read, kMaxKept, kTextAnswer, Clock::now() + kTextAnswer);
  if (!text) throw ClipboardError("the program that holds the clipboard did not hand its text over");
  return *text;
}

std::string DataControlClipboard::read_text() {
  try {
    return read_text_on_connection();
  } catch (const WaylandError& e) {
    throw ClipboardError(std::string("the clipboard cannot be reached: ") + e.what());
  }
}

void DataControlClipboard::write_text_on_connection(const std::string& text) {
  std::shared_ptr<const Formats> formats;
  // Empty text leaves `formats` null, which makes own() clear the clipboard rather than offer an
  // empty string.
  if (!text.empty()) {
    Formats f;
    for (const char* type : kTextTypes) f.emplace_back(type, text);
    formats = std::make_shared<const Formats>(std::move(f));
  }
  auto s = state_;
  s->connection->call([&] { s->own(formats); });
  // The compositor has taken the new content once this returns: a read that follows reads it.
  s->connection->sync();
}

void DataControlClipboard::write_text(const std::string& text) {
  try {
    write_text_on_connection(text);
  } catch (const WaylandError& e) {
    throw ClipboardError(std::string("the clipboard cannot be reached: ") + e.what());
  }
}

// Returns at once if a counted fetch has already happened since the last write, and false when the
// bound runs out first.
bool DataControlClipboard::wait_until_served(std::chrono::milliseconds bound) {
  auto s = state_;
  std::unique_lock lock(s->mutex);
  return s->cv.wait_for(lock, bound, [&] { return s->served > 0; });
}

// Requests every format within one call, so that all of them come from the same selection, then
// reads the pipes one after another in the owner's order. A single format that fails abandons the
// save, so partial content is never returned.
std::shared_ptr<const ClipboardContent> DataControlClipboard::save_content_on_connection() {
  auto s = state_;
  std::vector<Request> requests;
  s->connection->call([&] {
    if (!s->selection) return;
    for (const auto& type : s->selection_types) {
      if (!is_content(type)) continue;
      // An owner may list a type twice; it is fetched once.
      if (std::any_of(requests.begin(), requests.end(), [&](const Request& r) { return r.type == type; }))
        continue;
      auto pipe = std::make_shared<Pipe>();
      if (pipe->read < 0) throw ClipboardNotKept("The clipboard could not be kept: no pipe could be made.");
      zwlr_data_control_offer_v1_receive(s->selection, type.c_str(), pipe->write);
      requests.push_back({pipe, type});
    }
  });
  // Null means there was nothing to keep: no selection, or only formats that is_content turns
  // down.
  if (requests.empty()) return nullptr;
  for (auto& r : requests) r.pipe->close_write();
  Formats formats;
  std::size_t total = 0;
  const auto deadline = Clock::now() + kAllAnswers;
  for (auto& r : requests) {
    // Each format gets what the earlier ones left: after one of 200 MiB, 56 MiB remain for all the
    // others.
    auto bytes = read_all(r.pipe->read, kMaxKept - total, kPerAnswer, deadline);
    if (!bytes)
      throw ClipboardNotKept(
          "The clipboard holds more than Wrenfold can keep, or the program that copied it does not hand it "
          "over.");
    total += bytes->size();
    formats.emplace_back(r.type, std::move(*bytes));
  }
  return std::make_shared<KeptContent>(std::move(formats));
}

std::shared_ptr<const ClipboardContent> DataControlClipboard::save_content() {
  try {
    return save_content_on_connection();
  } catch (const WaylandError& e) {
    throw ClipboardNotKept("The clipboard cannot be reached, so Wrenfold leaves it as it is.");
  }
}

bool DataControlClipboard::restore_content_on_connection(const ClipboardContent& content) {
  // Content saved by another kind of clipboard is not a KeptContent and is refused, leaving the
  // clipboard unchanged.
  auto* kept = dynamic_cast<const KeptContent*>(&content);
  if (!kept) return false;
  // Copied, so the saved content stays whole and can be restored again.
  auto formats = std::make_shared<const Formats>(kept->formats);
  auto s = state_;
  s->connection->call([&] { s->own(formats); });
  s->connection->sync();
  return true;
}

bool DataControlClipboard::restore_content(const ClipboardContent& content) {
  try {
    return restore_content_on_connection(content);
  } catch (const WaylandError& e) {
    return false;
  }
}

std::optional<std::uint64_t> DataControlClipboard::change_count() {
  // The count is raised on the connection's thread, hence the lock. Only the difference between
  // two calls tells anything: an equal count means no selection event was handled in between.
  std::lock_guard lock(state_->mutex);
  return state_->changes;
}

}  // namespace wf::platform::linux_os::wayland
