// The program's number texts: rounded numbers never read as a negative zero, tiny values never
// read as zero where that matters, and XML text never holds a character XML forbids.
#include "decimal_text.h"
#include "test_main.h"
#include "xml_char_filter.h"

#include <QBuffer>
#include <QTest>

#include <cmath>
#include <limits>

// Each slot whose name ends in _data fills a table, and Qt Test runs the slot of the same name
// without that ending once per row. Columns are fetched by name, so the names and types in the two
// slots must agree. Number rows call the formatting functions directly; XML rows take both the
// one-call route and the device route, which must give identical bytes.
class TstDecimalText : public QObject {
  Q_OBJECT

 private slots:
  void fixed_texts_data() {
    QTest::addColumn<double>("v");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("fixed");
    QTest::addColumn<QString>("nonzero");
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("plain") << 12.3456 << 3 << "12.346"
                           << "12.346";
    // 0.0625 is exact in binary, so it lies truly halfway between 0.062 and 0.063, and the even
    // last digit wins.
    QTest::newRow("exact tie to even") << 0.0625 << 3 << "0.062"
                                       << "0.062";
    QTest::newRow("negative zero") << -0.0 << 3 << "0.000"
                                   << "0.000";
    // The fixed text rounds to zero and loses its sign. The other text switches to an exponent,
    // where the decimals count becomes the number of significant digits: 3 gives 1.00.
    QTest::newRow("tiny negative, 3 decimals") << -0.0001 << 3 << "0.000"
                                               << "-1.00e-04";
    QTest::newRow("tiny negative, 6 decimals") << -2.3e-30 << 6 << "0.000000"
                                               << "-2.30000e-30";
    QTest::newRow("tiny positive, 6 decimals") << 4e-7 << 6 << "0.000000"
                                               << "4.00000e-07";
    // Zero decimals still leave one significant digit in the exponent form.
    QTest::newRow("tiny negative, no decimals") << -0.4 << 0 << "0"
                                                << "-4e-01";
    QTest::newRow("rounds away from zero") << -0.0006 << 3 << "-0.001"
                                           << "-0.001";
    QTest::newRow("7 decimals") << -0.00000004 << 7 << "0.0000000"
                                << "-4.000000e-08";
    // The text has 309 digits before the point, so the expected value is computed rather than
    // spelled out.
    QTest::newRow("largest double") << std::numeric_limits<double>::max() << 1
                                    << QString::number(std::numeric_limits<double>::max(), 'f', 1)
                                    << QString::number(std::numeric_limits<double>::max(), 'f', 1);
    QTest::newRow("nan") << std::nan("") << 3 << "nan"
                         << "nan";
    QTest::newRow("minus infinity") << -inf << 3 << "-inf"
                                    << "-inf";
  }
  void fixed_texts() {
    QFETCH(double, v);
    QFETCH(int, decimals);
    QFETCH(QString, fixed);
    QFETCH(QString, nonzero);
    QCOMPARE(fixed_text(v, decimals), fixed);
    QCOMPARE(nonzero_fixed_text(v, decimals), nonzero);
  }

  void significant_texts_data() {
    QTest::addColumn<double>("v");
    QTest::addColumn<int>("digits");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative zero") << -0.0 << 5 << "0";
    QTest::newRow("int maximum, 3 digits") << 2147483647.0 << 3 << "2.15e+09";
    QTest::newRow("short") << -1.5 << 5 << "-1.5";
    // Unlike the exponent form of nonzero_fixed_text, trailing zeros are not padded: three digits
    // are asked for, two are shown.
    QTest::newRow("tiny negative") << -2.3e-30 << 3 << "-2.3e-30";
  }
  void significant_texts() {
    QFETCH(double, v);
    QFETCH(int, digits);
    QFETCH(QString, text);
    QCOMPARE(significant_text(v, digits), text);
  }

  // Characters XML 1.0 allows pass unchanged, others are dropped, bytes that are no UTF-8 become
  // U+FFFD; the same when a character is split between two writes.
  void xml_chars_data() {
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("allowed: blanks, Japanese, emoji, U+FFFD")
        << QByteArray("a\tb\nc\r 地点\xF0\x9F\x98\x80\xEF\xBF\xBD")
        << QByteArray("a\tb\nc\r 地点\xF0\x9F\x98\x80\xEF\xBF\xBD");
    // The literal has six bytes, so length 7 takes in its closing NUL, which is dropped too; DEL
    // (0x7f) is allowed and stays.
    QTest::newRow("controls dropped") << QByteArray("x\x01y\x1bz\x7f", 7) << QByteArray("xyz\x7f");
    // Without the explicit length the array would end at the NUL.
    QTest::newRow("NUL in the middle dropped") << QByteArray("a\0b", 3) << QByteArray("ab");
    QTest::newRow("U+FFFE and U+FFFF dropped") << QByteArray("a\xEF\xBF\xBE\xEF\xBF\xBF") << QByteArray("a");
    QTest::newRow("encoded surrogate replaced") << QByteArray("a\xED\xA0\x80z") << QByteArray("a\xEF\xBF\xBDz");
    QTest::newRow("stray continuation byte") << QByteArray("a\x80z") << QByteArray("a\xEF\xBF\xBDz");
    // Each byte is replaced on its own here, whereas the three bytes of the encoded surrogate
    // share one replacement.
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD");
    QTest::newRow("cut short by the next character") << QByteArray("\xE5\x9Cz") << QByteArray("\xEF\xBF\xBDz");
    QTest::newRow("cut short at the end") << QByteArray("a\xE5\x9C") << QByteArray("a\xEF\xBF\xBD");
    // These bytes would decode to 0x110000, one past the last code point.
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << QByteArray("\xEF\xBF\xBD");
  }
  void xml_chars() {
    QFETCH(QByteArray, in);
    QFETCH(QByteArray, out);
    QCOMPARE(XmlCharFilter::filtered(in), out);
    // Through the device, cut at every place.
    for (qsizetype cut = 0; cut <= in.size(); ++cut) {
      // Declared outside the inner block so that it outlives the filter writing into it.
      QBuffer target;
      QVERIFY(target.open(QIODevice::WriteOnly));
      {
        XmlCharFilter filter(&target);
        // The result counts input bytes accepted, not bytes passed on: a cut after \xE5 must
        // return 1 although that character is still incomplete.
        QCOMPARE(filter.write(in.left(cut)), cut);
        QCOMPARE(filter.write(in.mid(cut)), in.size() - cut);
      }
      // Compared only after the filter is destroyed, since a sequence cut short at the end cannot
      // be recognised while more bytes may follow.
      QCOMPARE(target.data(), out);
    }
  }
};

MIRELO_TEST_GUILESS_MAIN(TstDecimalText)
#include "tst_decimal_text.moc"
