/*
 * Builds a runnable QTest program whose class declares no test slots.
 */
#include <QTest>
class TestImageViewer : public QObject {
  Q_OBJECT
};
QTEST_MAIN(TestImageViewer)
#include "tst_image_viewer.moc"
