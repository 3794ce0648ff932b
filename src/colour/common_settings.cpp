#include "common_settings.h"

QString CommonSettings::map_type() const {
  const QString t = values.value(QStringLiteral("map_type")).toString();
  return t.isEmpty() ? QStringLiteral("標準地図") : t;
}
