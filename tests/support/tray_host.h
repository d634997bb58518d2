#pragma once

// A system tray on the test's X server, for code that makes a tray icon only
// where the desktop has a tray: another X connection owns the tray manager
// selection of the default screen ("_NET_SYSTEM_TRAY_S<n>") while the object
// lives. It docks nothing; the toolkit only sees that a tray is there.
// Make it before the code under test first asks whether a tray exists.

namespace zephra::test {

class TrayHost final {
public:
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // False when no X server could be reached or the selection not taken.
    bool ok() const { return owned_; }

private:
    void* display_ = nullptr;  // Display*
    unsigned long window_ = 0;
    bool owned_ = false;
};

}  // namespace zephra::test
