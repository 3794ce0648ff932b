/*
 * Drives the real message boxes behind ask and ask_with_custom_buttons and checks what they
 * return. Both calls block until the box closes, so each test first queues its action with on_box,
 * and the box's own event loop then runs it. The action notes title and texts, then clicks a
 * button or presses Escape; the results are compared once the call has returned.
 */
#include "qtutils.h"

#include "app_info.h"
#include "test_main.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// The default seam shows real boxes; these tests work them through the event loop to check the
// button mapping, the titles and Escape.
class TstQtUtils : public QObject {
  Q_OBJECT

  // Acts on the next active message box once it is shown.
  void on_box(std::function<void(QMessageBox*)> act) {
    // Must be called before the box opens. If no message box is visible when the timer fires,
    // on_box queues itself again; after acting once it stops.
    QTimer::singleShot(0, this, [this, act] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
          act(box);
          return;
        }
      }
      on_box(act);
    });
  }

 private slots:
  void ask_is_true_only_for_yes_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("result");
    QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("no") << int(QMessageBox::No) << false;
    // -1 stands for the Escape key, as it is no button to look up.
    QTest::newRow("escape") << -1 << false;
  }
  void ask_is_true_only_for_yes() {
    QFETCH(int, key);
    QFETCH(bool, result);
    QString title;
    on_box([&](QMessageBox* box) {
      title = box->windowTitle();
      if (key < 0)
        QTest::keyClick(box, Qt::Key_Escape);
      else
        box->button(QMessageBox::StandardButton(key))->click();
    });
    QCOMPARE(ask(QStringLiteral("続けますか？")), result);
    QCOMPARE(title, APP_NAME);
  }

  void custom_buttons_return_the_element_pressed_data() {
    QTest::addColumn<int>("press");     // index, or -1 for Escape
    QTest::addColumn<int>("expected");  // index of the returned element
    QTest::newRow("first text") << 0 << 0;
    QTest::newRow("second text") << 1 << 1;
    QTest::newRow("cancel") << 2 << 2;
    QTest::newRow("escape counts as cancel") << -1 << 2;
  }
  void custom_buttons_return_the_element_pressed() {
    QFETCH(int, press);
    QFETCH(int, expected);
    // The order matters: press and expected in the rows are indexes into this list.
    const QList<ButtonLabel> labels{QStringLiteral("このウィンドウのみ閉じる"),
                                    QStringLiteral("全ウィンドウを閉じてアプリ終了"), QMessageBox::Cancel};
    QString title;
    QStringList texts;
    on_box([&](QMessageBox* box) {
      title = box->windowTitle();
      for (QAbstractButton* b : box->buttons()) texts << b->text();
      if (press < 0) {
        QTest::keyClick(box, Qt::Key_Escape);
      } else if (press == 2) {
        // Cancel is found by its standard role, because its element holds no QString and std::get
        // would throw on it. The custom buttons are found by their text instead.
        box->button(QMessageBox::Cancel)->click();
      } else {
        for (QAbstractButton* b : box->buttons())
          if (b->text() == std::get<QString>(labels[press])) b->click();
      }
    });
    const auto answer = ask_with_custom_buttons(nullptr, QStringLiteral("どのウィンドウを閉じますか？"), labels,
                                                QStringLiteral("確認"));
    QVERIFY(answer.has_value());
    // Escape must give the Cancel element itself, not an empty answer.
    QVERIFY(*answer == labels[expected]);
    QCOMPARE(title, QStringLiteral("確認"));
    QVERIFY(texts.contains(QStringLiteral("このウィンドウのみ閉じる")));
  }
};

MIRELO_TEST_MAIN(TstQtUtils)
#include "tst_qtutils.moc"
