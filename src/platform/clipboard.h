// The system clipboard's text.
#pragma once
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace wf::platform {

class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
  // Keeps what the clipboard holds now in every format; absent when it holds nothing or the
  // platform cannot keep it. Never throws.
  virtual std::shared_ptr<const ClipboardContent> save_content() { return nullptr; }
  // Puts kept content back on the clipboard; false when it cannot be (the caller then writes text).
  virtual bool restore_content(const ClipboardContent& content) {
    (void)content;
    return false;
  }
};

}  // namespace wf::platform
