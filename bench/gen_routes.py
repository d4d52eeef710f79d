#!/usr/bin/env python3
"""Writes a fake-server route script with one large answer, for the end-to-end benchmarks.

  gen_routes.py ask MEGABYTES OUT      a streamed answer of MEGABYTES of text in ~122-byte deltas
  gen_routes.py search MEGABYTES OUT   a search response of about MEGABYTES of document text
"""
import json
import sys

WORDS = ("the instrument calibration drift measured across fernhollow sensor arrays stays "
         "within tolerance after the firmware update").split()


def sentence(i, length):
    text = " ".join(WORDS[(i + k) % len(WORDS)] for k in range(length // 5 + 2))
    return text[:length]


def ask_routes(megabytes):
    target = megabytes * 1000 * 1000
    placement = '{"placement":{"turn_index":0,"tab_index":0},"obj":'
    lines = ['{"chat_session_id":"0b7e4a5c-1f7d-4c39-9a51-3f2a6d1c8e90"}\n',
             placement + '{"type":"message_start","id":"msg-1","content":""}}\n']
    total = i = 0
    while total < target:
        content = sentence(i, 120) + ("\n" if i % 10 == 9 else "  ")
        lines.append(placement + '{"type":"message_delta","content":' + json.dumps(content) + '}}\n')
        total += len(content)
        i += 1
    lines.append(placement + '{"type":"stop","stop_reason":"finished"}}\n')
    print(f"ask: {i} deltas, {total} bytes of answer, {sum(map(len, lines))} bytes of stream",
          file=sys.stderr)
    return [{"method": "POST", "path": "/api/chat/send-chat-message",
             "headers": {"Content-Type": "application/x-ndjson"}, "body": "".join(lines)}]


def search_routes(megabytes):
    target = megabytes * 1000 * 1000
    results = []
    total = 0
    while total < target:
        n = len(results)
        content = sentence(n, 10000)
        results.append({"citation_id": n + 1, "title": f"Calibration note {n + 1}",
                        "content": content, "link": f"https://docs.fernhollow.example/notes/{n + 1}",
                        "source_type": "confluence", "updated_at": "2026-11-02T09:30:00Z"})
        total += len(content)
    body = json.dumps({"results": results})
    print(f"search: {len(results)} results, {len(body)} bytes", file=sys.stderr)
    return [{"method": "POST", "path": "/api/search",
             "headers": {"Content-Type": "application/json"}, "body": body}]


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("ask", "search"):
        sys.exit(__doc__)
    kind, megabytes, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    routes = ask_routes(megabytes) if kind == "ask" else search_routes(megabytes)
    with open(out, "w") as f:
        json.dump(routes, f)


main()
