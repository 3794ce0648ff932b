#include "toolbar_help_dialog.h"

#include "app_info.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ToolbarHelpDialog::ToolbarHelpDialog(QWidget* parent, const QString& title, const QList<Item>& items)
    : QDialog(parent) {
  setModal(true);
  setWindowTitle(title.isEmpty() ? QStringLiteral("ヘルプ") : title);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);
  for (const Item& item : items) {
    auto* row = new QHBoxLayout();
    auto* icon = new QLabel(this);
    // The fixed 32-pixel width makes the texts of all rows start at the same place; a 28-pixel
    // picture centred in it keeps 2 pixels on each side.
    icon->setFixedSize(32, 32);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(item.icon.pixmap(28, 28));
    auto* text = new QLabel(item.title + QLatin1Char('\n') + item.text, this);
    text->setWordWrap(true);
    row->addWidget(icon);
    row->addWidget(text, 1);
    layout->addLayout(row);
    _icon_labels << icon;
    _text_labels << text;
  }
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);
  layout->addWidget(new QLabel(QStringLiteral("バージョン情報: ") + APP_VER, this));
  layout->addWidget(new QLabel(COPYRIGHT, this));
  auto* box = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(box->button(QDialogButtonBox::Close), &QPushButton::clicked, this, &QDialog::reject);
  layout->addWidget(box);
}
