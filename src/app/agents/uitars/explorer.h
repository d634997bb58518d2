#pragma once

// Site exploration memory for the GUI agent: each exploration episode on a
// web site leaves a record with short sketches of what it tried; a site's
// records live in one JSON file ("_memory.json" in the site's folder, kept by
// the caller), and the newest distinct sketches go into the instruction of
// the next episode so that it tries something new. Only an exploration
// driver calls this module.
//
// Loading never loses a file: a file that does not decode or has the wrong
// shape is moved aside under a name no earlier quarantine holds; a file that
// cannot be read is an error and stays where it is. Saving replaces the file
// in one step (own temporary file, flushed, renamed).

#include "app/utils/json_text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zephra::agents::uitars {

inline constexpr int MEMORY_SCHEMA_VERSION = 1;
inline constexpr int DEFAULT_MEMORY_INJECT_K = 12;
inline constexpr int THOUGHT_TRUNC_CHARS = 100;
extern const std::string EXPLORATION_INSTRUCTION_TEMPLATE;
extern const std::string MEMORY_HEADER;

struct EpisodeRecord {
    std::string episode_id;
    std::string started_at;
    long long n_steps = 0;
    std::string status;
    std::vector<std::string> sketch;

    bool operator==(const EpisodeRecord&) const = default;

    // {"episode_id", "started_at", "n_steps", "status", "sketch"}.
    Json to_dict() const;
    // Lenient reader: missing or empty-like values give their defaults.
    // ValueError for an "n_steps" text that is no integer, TypeError for
    // values of the wrong kind and for `d` that is no object.
    static EpisodeRecord from_dict(const Json& d);
};

// "YYYYmmdd_HHMMSS_" (UTC) + 8 random lower-case hex digits.
std::string make_episode_id();
// "YYYY-mm-ddTHH:MM:SSZ" (UTC).
std::string utc_iso_now();

struct SiteMemory {
    long long schema_version = MEMORY_SCHEMA_VERSION;
    std::string site_name;
    std::string start_url;
    std::vector<EpisodeRecord> episodes;

    bool operator==(const SiteMemory&) const = default;

    // A fresh memory when nothing is at `path`; the stored one otherwise
    // (stored names win over the arguments). A file that is no valid UTF-8
    // JSON object of the right shape is moved aside and a fresh memory is
    // returned; a file that cannot be read, or a corrupt one that cannot be
    // moved aside, throws RuntimeError and stays where it is.
    static SiteMemory load_or_init(const std::filesystem::path& path, const std::string& site_name,
                                   const std::string& start_url);
    // Writes the whole memory (folders created); throws RuntimeError when
    // the file could not be replaced, leaving the old one as it was.
    void save(const std::filesystem::path& path) const;
    void append_episode(EpisodeRecord record);
    // The newest distinct sketches (by _normalize_sketch), newest first, at
    // most max_n of them (at least one when there is any).
    std::vector<std::string> all_sketches_dedup(int max_n = DEFAULT_MEMORY_INJECT_K) const;
};

// Trimmed, lower-cased, white-space runs as one blank.
std::string _normalize_sketch(const std::string& s);

// One step's sketch: the first line of the reply's thought (at most 100
// characters), else a phrase from the first parsed action; none for a step
// that says nothing. `parsed_actions` must be a JSON array.
std::optional<std::string> step_sketch(const std::string& raw_text, const Json& parsed_actions);
// The sketches of the executed, effective steps of a step log (one JSON
// object a line), at most max_steps of them; [] when there is no log.
std::vector<std::string> episode_sketch_from_steps(const std::filesystem::path& steps_jsonl_path, int max_steps = 20);
std::string build_exploration_instruction(const std::string& site_name, const std::string& start_url,
                                          const SiteMemory& site_memory, int min_steps = 5, int max_steps = 10,
                                          int memory_inject_k = DEFAULT_MEMORY_INJECT_K);

// The companion paths: the last suffix of the file name replaced by
// ".json.tmp" / ".json.broken".
std::filesystem::path _companion_path(const std::filesystem::path& path, const std::string& suffix);

}  // namespace zephra::agents::uitars
