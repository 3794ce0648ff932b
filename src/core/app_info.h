#pragma once

#include <QString>

// Program constants shown in titles, boxes and the help dialog.
inline const QString APP_NAME = QStringLiteral("Mirelo");
inline const QString APP_VER = QStringLiteral("v1.0.0");
inline const QString COPYRIGHT = QStringLiteral("Copyright (C) 2026 Mirelo developers. All rights reserved.");
