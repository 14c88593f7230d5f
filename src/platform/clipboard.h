// SPDX-License-Identifier: GPL-3.0-or-later
// The system clipboard's text.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace wf::platform {

class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The clipboard holds content that cannot be kept whole to be put back later: more than the
// platform keeps, or an owner that does not hand it over in time. The message says which, in words
// for the user.
class ClipboardNotKept : public ClipboardError {
 public:
  using ClipboardError::ClipboardError;
};

// Everything the clipboard held at one moment, in all its formats (an image, a list of files), kept
// so that it can be put back. Opaque to the core.
class ClipboardContent {
 public:
  virtual ~ClipboardContent() = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's Unicode text as UTF-8; the empty text when it holds no text. May throw.
  virtual std::string read_text() = 0;
  // Replaces the clipboard's content with the text; the empty text leaves it without text, so the
  // next read gives "". May throw ClipboardError.
  virtual void write_text(const std::string& text) = 0;
  // Waits until another application has fetched the text of the last write_text, or until the bound
  // has passed. Returns true when it was fetched. Platforms that cannot tell return false at once.
  virtual bool wait_until_served(std::chrono::milliseconds bound) {
    (void)bound;
    return false;
  }
  // Keeps what the clipboard holds now in every format, its text included; absent when it holds
  // nothing or the platform cannot keep content. Throws ClipboardNotKept when it holds content that
  // cannot be kept whole; nothing else.
  virtual std::shared_ptr<const ClipboardContent> save_content() { return nullptr; }
  // Puts kept content back on the clipboard; false when it cannot be (the caller then writes text).
  virtual bool restore_content(const ClipboardContent& content) {
    (void)content;
    return false;
  }
  // A number that changes whenever anyone (this process included) puts new content on the
  // clipboard, so that a copy made meanwhile is never overwritten; absent when the platform cannot
  // tell. Never throws.
  virtual std::optional<std::uint64_t> change_count() { return std::nullopt; }
};

}  // namespace wf::platform
