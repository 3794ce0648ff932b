#pragma once

#include <QByteArray>
#include <QIODevice>

// A write-only device in front of another that passes UTF-8 text on with only the characters an
// XML 1.0 document may hold: tab, line feed, carriage return, U+0020 … U+D7FF, U+E000 … U+FFFD
// and U+10000 … U+10FFFF. Other characters (controls such as U+0000, U+0001 and U+001B, and
// U+FFFE, U+FFFF) are dropped; bytes that are no UTF-8 (a lone surrogate among them) become
// U+FFFD. A writer that copies texts into XML as they are, as QSvgGenerator copies a location's
// name, so writes a document that every parser reads.
class XmlCharFilter : public QIODevice {
 public:
  // Opens itself for writing; `target` must be open for writing and outlive the filter.
  explicit XmlCharFilter(QIODevice* target);
  ~XmlCharFilter() override;

  // The same filtering of a whole text at once.
  static QByteArray filtered(const QByteArray& utf8);

  bool isSequential() const override { return true; }
  // A character left incomplete by the last write is passed on as U+FFFD.
  void close() override;

 protected:
  qint64 readData(char* data, qint64 max) override;
  qint64 writeData(const char* data, qint64 len) override;

 private:
  QIODevice* _target;
  QByteArray _pending;  // the first bytes of a character whose other bytes have not come yet
};
