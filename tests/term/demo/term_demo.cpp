// A small model run through term::Program on the local terminal, for the tmux end-to-end test.
//
// Shows the window size, the last key, mouse event and paste, a text input and a spinner.
// Ctrl+C quits; Ctrl+T toggles the alternate screen; Ctrl+X throws out of Update. Options:
// --alt (start on the alternate screen), --mouse (cell motion), --pidfile PATH.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "term/key.h"
#include "term/program.h"
#include "term/spinner.h"
#include "term/textinput.h"

namespace {

using namespace telvor::term;

class Demo : public Model {
 public:
  Demo() {
    input.prompt = "> ";
    input.placeholder = "type here";
    input.width = 30;
  }

  Cmd Init() override { return Batch({input.focus(), spinner.tick()}); }

  Cmd Update(const Msg& msg) override {
    if (const auto* size = msg.msg_as<WindowSizeMsg>()) {
      width = size->width;
      height = size->height;
      return nullptr;
    }
    if (const auto* mouse = msg.msg_as<MouseMsg>()) {
      lastMouse = mouse->string() + "@" + std::to_string(mouse->x) + "," + std::to_string(mouse->y);
      return nullptr;
    }
    if (msg.is<SpinnerTickMsg>()) return spinner.Update(msg);
    if (const auto* key = msg.msg_as<KeyMsg>()) {
      if (key->paste) {
        lastPaste = std::to_string(key->runes.size()) + " bytes";
      } else {
        lastKey = key->string();
      }
      switch (key->type) {
        case KeyType::CtrlC:
          return Quit();
        case KeyType::CtrlT:
          alt = !alt;
          return alt ? EnterAltScreen() : ExitAltScreen();
        case KeyType::CtrlX:
          throw std::runtime_error("demo exception");
        default:
          break;
      }
    }
    return input.Update(msg);
  }

  std::string View() override {
    std::string v = "term demo " + spinner.View() + "\n";
    v += "size: " + std::to_string(width) + "x" + std::to_string(height) + "\n";
    v += "key: " + lastKey + "\n";
    v += "mouse: " + lastMouse + "\n";
    v += "paste: " + lastPaste + "\n";
    v += "value: [" + input.value() + "]\n";
    v += input.View() + "\n";
    v += std::string(static_cast<std::size_t>(width > 0 ? width + 10 : 10), '=');  // clipped
    return v;
  }

  bool alt = false;

 private:
  TextInput input;
  Spinner spinner;
  int width = 0, height = 0;
  std::string lastKey, lastMouse, lastPaste;
};

}  // namespace

int main(int argc, char** argv) {
  ProgramOptions options;
  Demo demo;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--alt") == 0) {
      options.altScreen = true;
      demo.alt = true;
    } else if (std::strcmp(argv[i], "--mouse") == 0) {
      options.mouse = MouseMode::CellMotion;
    } else if (std::strcmp(argv[i], "--pidfile") == 0 && i + 1 < argc) {
      std::ofstream(argv[++i]) << ::getpid() << "\n";
    }
  }
  LocalTerminal tty;
  Program program(demo, tty, options);
  auto result = program.run();
  if (!result) {
    std::fprintf(stderr, "demo: %s\n", result.error().message().c_str());
    return 2;
  }
  return 0;
}
