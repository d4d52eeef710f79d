#include "tui/splash.h"

#include <algorithm>

#include "style/style.h"
#include "style/width.h"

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

const std::string& narrowSplashBanner() {
  static const std::string banner = [] {
    std::string out;
    style::forEachCluster(splashBanner(), [&out](std::string_view cluster, int) {
      if (cluster == "█") {
        out += '#';
      } else if (cluster.size() > 1) {
        out += ' ';  // the shadow
      } else {
        out.append(cluster);
      }
      return true;
    });
    return out;
  }();
  return banner;
}

std::string renderSplash(int width, int height) {
  return renderSplash(*defaultLook(), width, height);
}

std::string renderSplash(const Look& look, int width, int height) {
  const Palette& p = look.palette;
  const style::ClusterWidth& drawn = look.clusterWidth;
  const std::string banner =
      p.bannerStyle.render(look.glyphs.blockBanner ? splashBanner() : narrowSplashBanner());
  const int bannerWidth = style::stringWidth(banner, drawn);
  // Centred within the banner width; text wider than the banner is kept whole on one line.
  auto centred = [bannerWidth, &drawn](const std::string& text) {
    return style::placeHorizontal(bannerWidth, style::kCenter, text, drawn);
  };
  const std::string tagline = centred(p.taglineStyle.render("Your terminal interface for Telvor"));
  const std::string hint = centred(p.dimStyle.render(
      "Type a message to begin  " + look.glyphs.middleDot + "  /help for commands"));
  const std::string block = style::joinVertical(style::kLeft, {banner, "", tagline, hint}, drawn);
  // Centred in the area without the blanks that would pad every line to the right edge and every
  // empty line to the full width: the renderer clears what follows a line anyway, and on a
  // terminal thousands of cells wide and tall that padding would be megabytes each frame.
  const std::string centredBlock = style::placeHorizontal(width, style::kCenter, block, drawn);
  const int blockHeight =
      static_cast<int>(std::count(centredBlock.begin(), centredBlock.end(), '\n')) + 1;
  const int top = std::max(0, height - blockHeight) / 2;
  const int bottom = std::max(0, height - blockHeight - top);
  std::string out(static_cast<std::size_t>(top), '\n');
  std::size_t lineStart = out.size();
  for (char c : centredBlock) {
    if (c == '\n') {
      while (out.size() > lineStart && out.back() == ' ') out.pop_back();
      out += c;
      lineStart = out.size();
    } else {
      out += c;
    }
  }
  while (out.size() > lineStart && out.back() == ' ') out.pop_back();
  out.append(static_cast<std::size_t>(bottom), '\n');
  return out;
}

}  // namespace telvor::tui
