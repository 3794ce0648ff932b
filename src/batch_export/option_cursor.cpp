/*
 * Steps an index over the argument list. next() parks it on an option and splits off any "=value";
 * value() and optional_value() may then move it one further, so that an argument used as a value
 * is not read again as an option or operand.
 */
#include "option_cursor.h"

bool OptionCursor::next(const std::function<void(const QString&)>& operand) {
  while (++_i < _args.size()) {
    const QString& arg = _args[_i];
    if (_only_operands || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
      operand(arg);
      continue;
    }
    if (arg == QLatin1String("--")) {
      _only_operands = true;
      continue;
    }
    _name = _argument = arg;
    _inline_value.reset();
    // The first "=" splits: "--out=a=b" gives "--out" and "a=b". Only long options split; "-j=4"
    // stays whole as the name.
    if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); arg.startsWith(QLatin1String("--")) && eq > 0) {
      _name = arg.left(eq);
      _inline_value = arg.mid(eq + 1);
    }
    return true;
  }
  return false;
}

std::optional<QString> OptionCursor::value() {
  if (_inline_value) return _inline_value;
  // Taken even when it starts with "-".
  if (_i + 1 < _args.size()) return _args[++_i];
  _error = _japanese ? QStringLiteral("%1 には値が必要です").arg(_name) : QStringLiteral("%1 needs a value").arg(_name);
  return std::nullopt;
}

std::optional<QString> OptionCursor::optional_value(const std::function<bool(const QString&)>& taken) {
  if (_inline_value) return _inline_value;
  if (_i + 1 < _args.size() && taken(_args[_i + 1])) return _args[++_i];
  return std::nullopt;
}

bool OptionCursor::flag() {
  if (!_inline_value) return true;
  _error =
      _japanese ? QStringLiteral("%1 は値をとりません").arg(_name) : QStringLiteral("%1 takes no value").arg(_name);
  return false;
}
