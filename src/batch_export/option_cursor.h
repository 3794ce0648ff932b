#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Walks the arguments of one `mirelo export` command line: operands (and everything after "--")
// go to the caller's function, each option stops with its name; "--name=value" and "--name value"
// both give the value. A missing or unwanted value sets `error` in the run's language.
class OptionCursor {
 public:
  OptionCursor(const QStringList& args, bool japanese, QString& error)
      : _args(args), _japanese(japanese), _error(error) {}

  // Moves to the next option, handing the operands on the way to `operand`; false at the end.
  bool next(const std::function<void(const QString&)>& operand);
  const QString& name() const { return _name; }
  // The option as written, "=value" included.
  const QString& argument() const { return _argument; }
  // The option's value; nothing (with the error set) when the line ends first.
  std::optional<QString> value();
  // A value the option may go without: its "=value", or the next argument if `taken` accepts it.
  std::optional<QString> optional_value(const std::function<bool(const QString&)>& taken);
  // True for an option without a value; false (with the error set) for "--flag=value".
  bool flag();

 private:
  const QStringList& _args;
  bool _japanese;
  QString& _error;
  qsizetype _i = -1;
  bool _only_operands = false;
  QString _name, _argument;
  std::optional<QString> _inline_value;
};
