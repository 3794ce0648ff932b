#pragma once

#include <QString>

#include <stdexcept>

// A settings value that fails validation, or the range rule without the automatic range it needs.
// The message is the English text that reaches the log.
class SettingsError : public std::runtime_error {
 public:
  explicit SettingsError(const QString& message) : std::runtime_error(message.toStdString()) {}
};
