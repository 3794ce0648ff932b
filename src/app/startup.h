#pragma once

#include <functional>

#include <QString>

class InstanceLock;
class QWidget;

#include <optional>

// The pieces of the start-up sequence that tests reach one by one.
namespace startup {

// Step 4: true when the lock names a process that still runs (then this start must end).
bool another_instance_running(const QString& lock_path);
// Step 5: records this process in the lock file.
bool write_own_lock(const QString& lock_path);
// Steps 4 and 5 as one atomic step: true when this process has become the running instance. It
// takes `lock` (of two starts at the same moment only one can), then passes the check of step 4
// on the file's text and writes itself into it; false when another instance runs. Where no lock
// can be taken on the file, the check and the write of steps 4 and 5 alone decide, as before.
bool claim_instance(InstanceLock& lock);
// Step 3: Qt's Japanese catalogue for its standard texts; false when not found.
bool install_qt_translations();
// At the first paint of `window`: marks it in the start-up trace, then calls `then` (once).
void on_first_paint(QWidget* window, std::function<void()> then = {});

}  // namespace startup
