#pragma once
// System symbols by name. The artwork is our own: one SVG per name, compiled into the resources under
// ":/symbols/<name>.svg", drawn in black on transparent so a view can tint it with any colour.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::ui {

// The resource path of a symbol's SVG, or nothing for a name the table does not hold.
std::optional<std::string> systemSymbolResource(std::string_view name);
// Every name of the table, in table order.
const std::vector<std::string>& systemSymbolNames();

}  // namespace quillet::ui

#include <QColor>
#include <QImage>

namespace quillet::ui {

// The symbol drawn into a transparent square of pixelSize × pixelSize, tinted with color (its alpha included),
// aspect ratio kept and centred. A null image for an unknown name or a pixel size below 1.
QImage renderSystemSymbol(std::string_view name, int pixelSize, const QColor& color);

}  // namespace quillet::ui
