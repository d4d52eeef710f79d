/*
 * Builds the splash text: the banner is styled and measured first, that width centres the tagline
 * and hint, and the joined block is then centred in the given area.
 */
#include "tui/splash.h"

#include "style/style.h"
#include "style/width.h"
#include "tui/styles.h"

namespace telvor::tui {

const std::string& splashBanner() {
  static const std::string banner =
      "  ███╗ ████╗ █╗    █╗  █╗  ███╗  ███╗\n"
      "  ╚█╔╝ █╔══╝ █║    █║  █║ █╔══█╗ █╔═█╗\n"
      "   █║  ███╗  █║    █║  █║ █║  █║ ███╔╝\n"
      "   █║  █╔═╝  █║    ╚█╗█╔╝ █║  █║ █╔═█╗\n"
      "   █║  ████╗ ████╗  ╚█╔╝  ╚███╔╝ █║ █║\n"
      "   ╚╝  ╚═══╝ ╚═══╝   ╚╝    ╚══╝  ╚╝ ╚╝";
  return banner;
}

std::string renderSplash(int width, int height) {
  const std::string banner = bannerStyle.render(splashBanner());
  const int bannerWidth = style::stringWidth(banner);
  // Centred within the banner width; text wider than the banner is kept whole on one line.
  auto centred = [bannerWidth](const std::string& text) {
    // The 34-cell tagline gets two cells on each side within 38, while the 46-cell hint is already
    // wider than the banner and so sets the width of the whole block.
    return style::placeHorizontal(bannerWidth, style::Center, text);
  };
  const std::string tagline = centred(taglineStyle.render("Your terminal interface for Telvor"));
  const std::string hint = centred(dimStyle.render("Type a message to begin  ·  /help for commands"));
  const std::string block = style::joinVertical(style::Left, {banner, "", tagline, hint});
  return style::place(width, height, style::Center, style::Center, block);
}

}  // namespace telvor::tui
