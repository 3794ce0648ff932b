#pragma once

#include <QString>

// Spherical-Mercator tile coordinates (continuous; the tile number is the floor).
// Longitudes are wrapped into [-180, 180) first, so 180 is tile column 0. Latitudes must stay
// within +-85: the projection is not defined at the poles.
double lon2x(double lon, int zoom);
double x2lon(double x, int zoom);
double lat2y(double lat, int zoom);
double y2lat(double y, int zoom);

// Modulo whose result takes the divisor's sign (floor division).
double floor_mod(double a, double b);
long long floor_mod(long long a, long long b);

// The same cache path with the extension ".png": where a photo tile's no-tile marker is kept.
QString tile_png_path(const QString& path);
