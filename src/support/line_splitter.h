// SPDX-License-Identifier: GPL-3.0-or-later
// The lines of a body that arrives in pieces: "\n" or "\r\n" ends a line, and where the pieces
// break does not matter. A last line without an end is delivered by finish().
#pragma once
#include <string>
#include <string_view>

namespace wf::support {

class LineSplitter {
 public:
  // Appends the bytes and calls on_line(std::string_view) for every line they complete, without its
  // end. When on_line throws, the lines not yet delivered stay pending.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    pending_.append(bytes);
    std::size_t start = 0;
    struct Consume {  // drops what was delivered, also when on_line throws
      std::string& text;
      std::size_t& upto;
      ~Consume() { text.erase(0, upto); }
    } consume{pending_, start};
    for (;;) {
      const std::size_t end = pending_.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(pending_.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::size_t next = end + 1;
      on_line(line);
      start = next;
    }
  }

  // Delivers the unfinished last line, if there is one, as it stands.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (pending_.empty()) return;
    const std::string last = std::move(pending_);
    pending_.clear();
    on_line(std::string_view(last));
  }

 private:
  std::string pending_;
};

}  // namespace wf::support
