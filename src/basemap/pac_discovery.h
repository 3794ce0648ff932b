#pragma once

#include <QString>

#include <functional>
#include <optional>

// A PAC script found on this machine: where it came from and, when it could be read, its text.
struct PacFile {
  QString url;  // empty when the source gives no address
  std::optional<QString> text;
};

using PacDiscovery = std::function<std::optional<PacFile>()>;

// Looks for the system's PAC script.
// Linux: the auto_proxy environment variable, then the desktop's proxy setting (KDE
// kioslaverc, GNOME gsettings) when it asks for automatic configuration, then WPAD
// (http://wpad/wpad.dat; the environment variable MIRELO_WPAD_URL replaces that address, an
// empty value turns WPAD off). Windows: the WinHTTP auto-proxy configuration of the user.
std::optional<PacFile> discover_pac();

// Test seam: replaces the discovery of every later session; an empty function restores it.
void set_pac_discovery(PacDiscovery discovery);
