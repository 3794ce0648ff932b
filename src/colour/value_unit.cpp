/*
 * Gives the unit of a layer's values by its key, cm for displacement and cm/year for velocity; an
 * unlisted key gets an empty unit, for which titled() returns the bare title.
 */
#include "value_unit.h"

namespace value_unit {

QString displacement() {
  return QStringLiteral("cm");
}

QString velocity() {
  return QStringLiteral("cm/year");
}

QString of_layer(const QString& layer_key) {
  if (layer_key == QLatin1String("dif") || layer_key == QLatin1String("unw") || layer_key == QLatin1String("ts"))
    return displacement();
  if (layer_key == QLatin1String("ar_dr") || layer_key == QLatin1String("qe_qu")) return velocity();
  return QString();
}

QString titled(const QString& title, const QString& unit) {
  return unit.isEmpty() ? title : QStringLiteral("%1 [%2]").arg(title, unit);
}

}  // namespace value_unit
