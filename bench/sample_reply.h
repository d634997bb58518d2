#pragma once

// A reply of about `chars` characters in the shapes a model writes
// (headings, lists, code, a table, a quote), for the chat benchmarks.
#include <QString>

namespace zephra::bench {

inline QString sample_reply(int chars) {
    const QString blocks[] = {
        "## Step %1: reading the configuration\n\nThe loader reads `settings.json` first, then falls back to the "
        "defaults described in [the guide](https://example.com/guide). Each value is checked before use, so a "
        "broken file never stops the start-up.\n\n",
        "- open the file and read it whole\n- parse it as JSON, keeping the key order\n- copy known keys into the "
        "record; ignore the rest\n\n",
        "```python\ndef load(path):\n    with open(path, encoding=\"utf-8\") as f:\n        data = json.load(f)\n"
        "    return {k: data[k] for k in KNOWN if k in data}\n```\n\n",
        "| key | type | default |\n|---|---|---|\n| language | text | en |\n| streamer_mode | bool | false |\n\n",
        "> **Note:** values written by an older version are migrated once, then saved in the new form.\n\n",
    };
    QString out;
    int i = 0;
    while (out.size() < chars) {
        out += blocks[i % 5].contains("%1") ? blocks[i % 5].arg(i) : blocks[i % 5];
        ++i;
    }
    out.truncate(chars);
    return out;
}

}  // namespace zephra::bench
