// The SKILL.md that install-skill writes. Installed copies are compared with it byte for byte,
// so any edit here makes every installed copy "modified" on the next run, which rewrites it.

#include "cmd/skill_text.h"

namespace telvor::cmd {

namespace {

// The raw string opens directly before the front matter, so the first bytes of the text are the
// three dashes, with no blank line ahead of them. Only a closing parenthesis followed by the word
// skill and a quote ends the literal, which lets quotes, backslashes and parentheses in the shell
// examples stand unescaped, as in the jq filter that picks session_created. The line break before
// that end mark is part of the text, so it finishes with a newline. Setting names and the file
// path repeat what Load and ConfigDir in config.cpp use: a renamed variable or moved file must be
// changed in both places.
constexpr std::string_view kSkillText = R"skill(---
name: telvor-cli
description: Query the Telvor knowledge base with the telvor-cli command. Use this skill when the user wants to search company documents, ask about internal knowledge, query connected data sources, or look up information stored in Telvor.
---

# Telvor CLI — Agent Tool

`telvor-cli` is your interface to Telvor, the enterprise knowledge platform that connects a company's documents, applications and people. Use it whenever a question needs internal knowledge: policies, documents, processes, or data from the sources connected to Telvor (wikis, shared drives, chat channels and the like).

## Prerequisites

### 1. Check if installed

```shell
command -v telvor-cli
```

### 2. Install (if needed)

`telvor-cli` comes as a Debian package (Debian 12), which also installs its manual page and its bash, zsh and fish completions. Install the package file:

```shell
sudo apt install ./telvor-cli_0.1.1_amd64.deb
```

Without the file, build it from a checkout of the sources with `scripts/package`, which prints its path; `cmake --install` of a build directory lays out the same files under any prefix.

### 3. Check if configured

If a person has already run `telvor-cli chat` (which includes the first-time setup), nothing more is needed. The configuration file `~/.config/telvor-cli/config.json` (or `$XDG_CONFIG_HOME/telvor-cli/config.json` when `XDG_CONFIG_HOME` is set) is read automatically.

Environment variables override the file and can replace it entirely:

```shell
export TELVOR_SERVER_URL="https://telvor.example.com"
export TELVOR_PAT="your-personal-access-token"
```

| Variable | Required | Description |
|----------|----------|-------------|
| `TELVOR_SERVER_URL` | No | Address of the Telvor server |
| `TELVOR_PAT` | Yes (unless a config file exists) | Personal access token |
| `TELVOR_PERSONA_ID` | No | Default agent ID |
| `TELVOR_STREAM_MARKDOWN` | No | Turn progressive markdown rendering on or off (`true`/`false`) |

If neither a configuration file nor the environment variables exist, tell the user to either run `telvor-cli chat` for the interactive setup, or set `TELVOR_SERVER_URL` and `TELVOR_PAT`.

### 4. Verify configuration

```shell
telvor-cli validate-config
```

Exit code 0 means the setup works. Otherwise the command exits non-zero with a descriptive error; see [Exit Codes](#exit-codes) for what each code means.

## Commands

### Search documents

```shell
telvor-cli search "What is our deployment process?"
```

Prints a lean JSON shape: `{"results": [{title, url, source_type, content, updated_at}, ...]}`. Results contain only the documents judged relevant to the query, ordered by relevance, and `content` is the full chunk text of each. Use `--raw` for the full server response, which adds a `citation_id` to each result.

```shell
# Only look in certain sources
telvor-cli search --source wiki,file "auth migration status"
# Only recent results
telvor-cli search --days 30 "recent production incidents"
# Search with a specific agent's scope
telvor-cli search --agent-id 5 "engineering roadmap"
# Full response, piped into a JSON tool
telvor-cli search --raw "API documentation" | jq '.results[].title'
# Skip query expansion for an exact phrase
telvor-cli search --no-query-expansion "exact error message text"
```

| Flag | Type | Description |
|------|------|-------------|
| `--source` | string | Filter by source type (comma-separated, e.g. `wiki,file`) |
| `--days` | int | Only return results from the last N days |
| `--agent-id` | int | Scoped search: inherits the agent's filters and document sets |
| `--raw` | bool | Output the full response (adds `citation_id`) |
| `--no-query-expansion` | bool | Skip query expansion (faster, less comprehensive) |
| `--max-output` | int | Bytes to print before truncating (0 disables; default 50000 when not a terminal; ignored with `--raw`) |

### Ask a question

```shell
telvor-cli ask "What is our PTO policy?"
```

The agent generates an answer from the company's knowledge and streams it as plain text. Prefer `search` when you need the source documents themselves. When stdout is not a terminal, output is cut at 50000 bytes; the full answer is saved to a temporary file whose path is printed at the end. `--max-output 0` switches truncation off.

```shell
# Ask a specific agent
telvor-cli ask --agent-id 5 "Summarize the Q3 engineering roadmap"
# Send piped context along with the question
cat error.log | telvor-cli ask --prompt "What could cause this error?"
# One JSON event per line (NDJSON)
telvor-cli ask --json "What is our PTO policy?"
# A follow-up in the same conversation: the id is in the session_created event of --json
id=$(telvor-cli ask --json "What is our PTO policy?" |
     jq -r 'select(.type == "session_created") | .event.chat_session_id')
telvor-cli ask --chat-session "$id" "Does it differ for part-time staff?"
```

| Flag | Type | Description |
|------|------|-------------|
| `--agent-id` | int | Agent to ask (overrides the configured default) |
| `--json` | bool | Output NDJSON events (bypasses truncation) |
| `--quiet` | bool | Buffer the answer and print it once at the end |
| `--prompt` | str | Question text, used together with piped context |
| `--max-output` | int | Bytes to print before truncating (default 50000 when not a terminal) |
| `--chat-session` | str | Continue an existing chat session (its id); not with `--agent-id` |

### List available agents

```shell
telvor-cli agents
telvor-cli agents --json
```

Prints the ID, name and description of each agent. Pass an ID to `--agent-id` of `search` or `ask`.

### Validate configuration

```shell
telvor-cli validate-config
```

Checks that a configuration exists, that the personal access token is present, that the server is reachable and that the credentials are valid. Run it before `search`, `ask` or `agents`.

### Use as MCP tools

If you are connected to Telvor through MCP (`telvor-cli mcp`, registered as an MCP server), the same operations are the tools `search`, `ask` (pass `chat_session_id` from an earlier result for a follow-up) and `list_agents`; a failed call reports the exit code below in its `_meta.exitCode`.

## Output Conventions

- **stdout** carries results only.
- **stderr** carries progress lines, warnings and errors.
- When stdout is not a terminal, output contains no terminal escape codes and no interactive prompts.
- In that case `search` and `ask` output is truncated at 50000 bytes, and the full response is saved to a temporary file whose path is printed.

## Exit Codes

| Code | Name | Meaning |
|------|------|---------|
| 0 | Success | Command completed successfully |
| 1 | General | Unknown or unclassified error |
| 2 | BadRequest | Invalid arguments |
| 3 | NotConfigured | Missing config or PAT |
| 4 | AuthFailure | Invalid PAT (401/403) |
| 5 | Unreachable | Server unreachable |
| 6 | RateLimited | Server returned 429 |
| 7 | Timeout | Request timed out |
| 8 | ServerError | Server returned 5xx |
| 9 | NotAvailable | Feature/endpoint does not exist |

## Statelessness and follow-ups

Every call is independent unless you chain it. `search` does not create a chat session. `ask` creates a new chat session for its question; its id is the `chat_session_id` of the `session_created` event that `ask --json` prints first. To ask a follow-up that keeps the context of the earlier questions and answers, pass that id to `ask --chat-session ID`: the answer then continues that conversation, with the agent it was started with (`--agent-id` is refused there). An unknown id ends with exit code 9. Without `--chat-session`, put everything the question needs into one call.

## When to Use

Use `search` when you need to:
- find documents, pages or messages on a topic;
- gather context before writing code, a document or a plan;
- reason over several sources yourself;
- get structured results with citations.

Use `ask` when you need:
- a direct answer to a question;
- a summary or synthesis written by a Telvor agent.

Use neither when:
- the question is about general programming knowledge;
- the answer is in the code of the current repository;
- the question needs no internal company data and does not mention Telvor.

## Examples

```shell
telvor-cli search "onboarding checklist for new engineers"
telvor-cli search --source wiki "incident response runbook"
telvor-cli search --days 7 "release notes"
telvor-cli ask "What is the on-call rotation policy?"
telvor-cli ask --agent-id 3 "Summarize last quarter's customer escalations"
cat build.log | telvor-cli ask --prompt "Why did this build fail?"
```
)skill";

}  // namespace

// The view points at a string literal with static storage, so it stays valid for the whole run and
// callers neither free nor copy it. Its length was fixed at compile time and counts the final
// newline but not the terminating null, so a byte-for-byte comparison with an installed copy must
// cover exactly size() bytes.
std::string_view skillText() { return kSkillText; }

}  // namespace telvor::cmd
