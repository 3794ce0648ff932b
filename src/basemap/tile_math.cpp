#include "tile_math.h"

#include <cmath>
#include <numbers>

double floor_mod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

long long floor_mod(long long a, long long b) {
  long long r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double lon2x(double lon, int zoom) {
  lon = floor_mod(lon + 180.0, 360.0) - 180.0;
  return (lon + 180.0) / 360.0 * std::ldexp(1.0, zoom);
}

double x2lon(double x, int zoom) {
  return x / std::ldexp(1.0, zoom) * 360.0 - 180.0;
}

double lat2y(double lat, int zoom) {
  lat = floor_mod(lat + 90.0, 180.0) - 90.0;
  const double phi = lat * std::numbers::pi / 180.0;
  return (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * std::ldexp(1.0, zoom);
}

double y2lat(double y, int zoom) {
  return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / std::ldexp(1.0, zoom)))) * 180.0 / std::numbers::pi;
}

QString tile_png_path(const QString& path) {
  const int dot = path.lastIndexOf(QLatin1Char('.'));
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  return (dot > slash ? path.left(dot) : path) + QStringLiteral(".png");
}
