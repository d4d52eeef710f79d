# Writes the manual page and the shell completion scripts by running the built binary, so they
# describe exactly the commands and flags it accepts. Called by the build with CLI (the binary)
# and OUTPUT_DIR (the share/ tree in the build directory).
set(outputs
  "manpage|man/man1/telvor-cli.1"
  "completion bash|bash-completion/completions/telvor-cli"
  "completion zsh|zsh/vendor-completions/_telvor-cli"
  "completion fish|fish/vendor_completions.d/telvor-cli.fish")
foreach(entry IN LISTS outputs)
  string(REPLACE "|" ";" parts "${entry}")
  list(POP_BACK parts path)
  separate_arguments(parts UNIX_COMMAND "${parts}")
  set(file "${OUTPUT_DIR}/${path}")
  get_filename_component(dir "${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${CLI}" ${parts} OUTPUT_FILE "${file}.tmp" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${file}.tmp")
    message(FATAL_ERROR "telvor-cli ${parts} failed: ${rc}")
  endif()
  file(RENAME "${file}.tmp" "${file}")
endforeach()
