// The application's icon, drawn from its own artwork: the sign-in prompt's steps and flag, in
// white on a rounded tile of the prompt's blue. It is the windows' icon and, installed into the
// user's icon theme, the desktop entry's.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPainterPath>

#include <optional>
#include <string>

namespace Vexelworks {

// The steps leading up to a flag, in a 96-by-96 box: the last step before using the app. The
// flag's cloth is the rectangle kFinalStepFlag.
QPainterPath finalStepPath();
inline constexpr QRectF kFinalStepFlag(72, 6, 14, 9);

// The icon at `pixels` by `pixels` (premultiplied ARGB).
QImage applicationIconImage(int pixels);
// The icon at every size the theme gets.
QIcon applicationIcon();

// Writes the icon as PNG into $XDG_DATA_HOME/icons/hicolor/<n>x<n>/apps/<bundle id>.png
// (~/.local/share when XDG_DATA_HOME is unset) for n in 32, 48, 128 and 256, each only when its
// bytes differ from the file there. The icon name for the desktop entry (the bundle id), or
// none when a file could not be written (the reason on standard error).
std::optional<std::string> installApplicationIcon();

}  // namespace Vexelworks
