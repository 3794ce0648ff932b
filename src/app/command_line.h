#pragma once

#include <QString>
#include <QStringList>

// The program's own flags, told apart before any window or display is needed: --help and
// --version answer on standard output; an unknown long option is a usage error. Qt's own options
// (single dash, such as -platform) are left to the application object.
namespace command_line {

enum class Action { Run, Help, Version, Usage };

struct Decision {
  Action action = Action::Run;
  QString text;  // what to print: the help, the version, or the usage error (for standard error)
  int status = 0;
};

// `args` are the arguments after the program name.
Decision decide(const QStringList& args, bool japanese);

// What to do with the arguments left after the application object took its own: an option left
// over is unknown (status 2 with the usage); otherwise Run.
Decision leftover(const QStringList& files, bool japanese);

QString help_text(bool japanese);
QString usage_text(bool japanese);

}  // namespace command_line
