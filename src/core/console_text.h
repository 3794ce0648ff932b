#pragma once

#include <QByteArray>
#include <QString>

// Text for the standard streams. On Windows the program writes UTF-8 and switches a console it
// runs in to UTF-8 (code page 65001), so that Japanese reaches the console and pipes whatever the
// system's ANSI code page (which on most machines outside Japan holds no Japanese). Elsewhere the
// locale's encoding, UTF-8 on every current system.
namespace console_text {

// Switches the console's output to UTF-8 where the program has a Windows console; nothing elsewhere.
// Idempotent.
void use_utf8();

QByteArray bytes(const QString& text);

}  // namespace console_text
