#pragma once

#include <QJsonObject>
#include <QString>

// The application copy of the common settings travels to every window as a deep copy.
struct CommonSettings {
  QJsonObject values;
  // The background map type label ("標準地図" unless the settings say otherwise).
  QString map_type() const;
};
