// The blend mode as a column of Qt Test's data tables, declared once for a program that holds
// both of the tables that use it.
#pragma once

#include "pixel_blend.h"

#include <QMetaType>

Q_DECLARE_METATYPE(pixel_blend::BlendMode)
