// The correction command (one press of the correction hotkey), the tray notification helper and
// the holder of the running tray icon.
#pragma once
#include <memory>
#include <string>

#include "platform/tray.h"

namespace wf::correction {

// icon_ref: the running tray icon, put there by the start-up sequence; empty until then.
class IconRef {
 public:
  std::shared_ptr<platform::TrayIcon> get() const;
  void set(std::shared_ptr<platform::TrayIcon> icon);
};
IconRef& icon_ref();

void handle_correction_hotkey();
// Shows a tray notification when an icon is given (a failure is ignored) and always logs
// "[Wrenfold] {title}: {message}".
void _notify_safe(const std::shared_ptr<platform::TrayIcon>& icon, const std::string& message,
                  const std::string& title);
// A moment's sign on the tray icon (when there is one) that a press was heard though nothing shows
// on screen: nothing selected, nothing to change, still busy. Failures are ignored.
void show_heard();

}  // namespace wf::correction
