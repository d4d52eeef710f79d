#pragma once
// A program on an SSH session as the service runs its chats: started on a UI loop, killed when
// the session ends, and the session over when the program is; no thread waits for either.
#include <memory>

#include "base/context.h"
#include "sshserver/session.h"
#include "term/program.h"

namespace telvor::testing {

inline void startProgramOnSession(sshserver::Session& s, sshserver::Done done,
                                  std::unique_ptr<term::Model> model,
                                  const term::ProgramOptions& options = {}) {
  struct Run {
    std::unique_ptr<term::Model> model;
    std::unique_ptr<term::Program> program;
    base::CancelRegistration stop;
  };
  auto run = std::make_shared<Run>();
  run->model = std::move(model);
  run->program = std::make_unique<term::Program>(*run->model, s.terminal(), options);
  run->stop = s.context().onCancel([p = run->program.get()] { p->kill(); });
  const auto started = run->program->start([run, done](base::Status) {
    run->stop.reset();
    run->program.reset();
    done();
  });
  if (!started) {
    // Not started: `onDone` will never run, and with it goes the program's hold on `run`.
    run->stop.reset();
    run->program.reset();
    done();
  }
}

}  // namespace telvor::testing
