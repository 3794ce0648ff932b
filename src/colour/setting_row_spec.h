#pragma once

#include "setting_row_values.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One row of the common settings: a product kind whose id is also the layer key of a window's
// active layer. Immutable.
struct SettingRowSpec {
  QString id;
  QString label;
  QString unit = QStringLiteral("cm");
  bool doubled = false;
};

// The six rows of the common settings dialog, in order.
const QList<SettingRowSpec>& DEFAULT_ROW_SPECS();
// Rows that the dialog does not show (none since the row of the other files has its own line).
const QList<SettingRowSpec>& HIDDEN_ROW_SPECS();
// DEFAULT_ROW_SPECS followed by HIDDEN_ROW_SPECS.
const QList<SettingRowSpec>& ALL_ROW_SPECS();
// The row of `id` in ALL_ROW_SPECS, if there is one.
std::optional<SettingRowSpec> row_spec(const QString& id);

// The five map type labels; the first is the default.
const QStringList& DEFAULT_MAP_TYPE_OPTIONS();

SettingRowValues default_row_values_for_spec(const SettingRowSpec& spec);
