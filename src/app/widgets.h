// Small widgets and layout helpers shared by the screens.
#pragma once

#include <string>

#include <imgui.h>

#include "app/theme.h"

namespace quorbel {

// `points` of space on top of the usual gap between two rows.
void add_space(float points);

// Puts `help` into `help_text` while the last widget is hovered (greyed-out ones included).
void help_on_hover(std::string& help_text, const char* help);

void coloured_text(Rgb colour, const std::string& text);

// A label in a cell of fixed width; the next widget follows on the same row.
void label_cell(const char* text, float width);

// A small button showing a drawn clipboard: the text font has no such glyph.
bool copy_icon_button(const char* id);

// Underlined, link-coloured text; true when clicked.
bool hyperlink(const char* text);

// A key pressed during this frame, wherever the keyboard focus is.
bool enter_pressed();
bool escape_pressed();

}  // namespace quorbel
