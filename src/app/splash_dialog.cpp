#include "splash_dialog.h"

#include "app_info.h"
#include "atomic_file.h"
#include "log.h"
#include "path_utils.h"
#include "user_file.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>

QString SplashDialog::terms_url() {
  return QStringLiteral("https://www.orvel.co.jp/terms/");
}

SplashDialog::SplashDialog(const QString& marker_path, QWidget* parent) : QDialog(parent), _marker_path(marker_path) {
  setWindowTitle(APP_NAME + QStringLiteral("ビューア"));
  setModal(true);
  auto* grid = new QGridLayout(this);

  auto* text = new QTextBrowser(this);
  text->setOpenExternalLinks(true);
  // Links stay clickable; keyboard focus starts on the check box so Space ticks it and Return closes.
  text->setFocusPolicy(Qt::NoFocus);
  text->setFrameShape(QFrame::NoFrame);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setStyleSheet(QStringLiteral("background: transparent;"));
  text->viewport()->setAutoFillBackground(false);
  text->setHtml(
      QStringLiteral(
          "<p>当社ウェブサイトで公開しているSAR解析結果には、大気中の水蒸気、地表面の状態、"
          "DEM（デジタル標高データ）の精度不足などに起因する誤差が含まれる場合があります。"
          "解析結果を引用される場合は、当社の<a href=\"%1\">コンテンツ利用規約</a>に従ってください。"
          "解析結果は当社が解析したものですが、だいち（ALOS）のSARデータの所有権は経済産業省（METI）"
          "およびJAXAに、だいち2号（ALOS-2）および「だいち4号」（ALOS-4）のSARデータの所有権はJAXAにあります。"
          "引用の際は、以下の例のようにクレジットを明記してください。</p>")
          .arg(terms_url()));
  // The width comes first because the line breaks, and so the height, follow from it. The document
  // wraps inside its margin on both sides: a margin of 4 gives 480 - 8 = 472. With the scroll bars
  // off, the height must hold the whole text.
  text->setFixedWidth(480);
  text->document()->setTextWidth(480 - 2 * text->document()->documentMargin());
  text->setFixedHeight(int(text->document()->size().height()) + 10);
  grid->addWidget(text, 0, 0, 1, 6);

  auto* credits = new QLabel(this);
  credits->setTextFormat(Qt::RichText);
  credits->setText(
      QStringLiteral("だいち(ALOS)の場合:<br>『解析:Orvel 原初データ所有:JAXA、METI』<br>"
                     "『 Analysis by Orvel from ALOS raw data of JAXA, METI 』<br><br>"
                     "だいち2号(ALOS-2)の場合:<br>『解析:Orvel 原初データ所有:JAXA』<br>"
                     "『 Analysis by Orvel from ALOS-2 raw data of JAXA 』<br><br>"
                     "だいち4号(ALOS-4)の場合:<br>『解析:Orvel 原初データ所有:JAXA』<br>"
                     "『 Analysis by Orvel from ALOS-4 raw data of JAXA 』"));
  grid->addWidget(credits, 1, 1);

  _check = new QCheckBox(this);
  grid->addWidget(_check, 2, 0);
  grid->addWidget(new QLabel(QStringLiteral("次回以降、表示しない"), this), 2, 1);
  auto* close_button = new QPushButton(QStringLiteral("閉じる"), this);
  close_button->setDefault(true);
  // Goes through close() so that closeEvent runs and can write the marker.
  connect(close_button, &QPushButton::clicked, this, &QDialog::close);
  grid->addWidget(close_button, 2, 5);

  adjustSize();
  setFixedSize(sizeHint());
}

bool SplashDialog::turned_off(const QString& marker_path) {
  const user_file::Content marker = user_file::probe(marker_path);
  if (marker.ok()) return true;
  // A FIFO, a device or a folder is no marker of ours: the notice shows, and ticking it away
  // puts a marker in its place.
  if (marker.outcome != user_file::Outcome::Missing)
    MLOG_WARNING(QStringLiteral("start-up notice marker ignored (%1): %2").arg(marker.reason, marker_path));
  return false;
}

void SplashDialog::closeEvent(QCloseEvent* event) {
  if (_check->isChecked()) {
    // Written beside and renamed into place: whatever stood at the name is replaced, never opened
    // (a FIFO there would block) nor followed (a link would put the marker elsewhere).
    AtomicFile f(_marker_path);
    if (!f.open() || f.write("\n", 1) != 1 || !f.commit())
      MLOG_WARNING(QStringLiteral("cannot write the start-up notice marker: ") + _marker_path + QStringLiteral(": ") +
                   f.error_text());
    else
      path_utils::make_private(_marker_path);
  }
  QDialog::closeEvent(event);
}
