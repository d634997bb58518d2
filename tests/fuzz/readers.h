#pragma once

// The readers of outside text, each behind one entry that feeds it bytes as
// they would come from outside (a reply, a request body, a file another
// program wrote, a model's answer). The fuzz targets (fuzz_target.cpp) and
// the replay of every input ever found (tests/net/fuzz/) share them.
//
// An entry lets out only what its reader may let out by its own contract
// turned into nothing (the errors its callers handle are caught here); any
// exception that reaches the caller of an entry is a reader that let
// something escape.

#include <string>
#include <string_view>
#include <vector>

namespace zephra::fuzz {

struct Reader {
    const char* name;
    void (*feed)(std::string_view bytes);
};

// Every reader, by name.
const std::vector<Reader>& readers();
// Null for an unknown name.
const Reader* find_reader(std::string_view name);

// Once per process, before the first feed: a private data folder under
// `home` (the process's HOME, made by the caller), the network seams pointed
// at a loopback server of this process, the retry pause taken away.
void prepare_readers(const std::string& home);

// ---- helpers of the entries -----------------------------------------------

// The pieces of `bytes` between NUL bytes; always at least `count` pieces
// (missing ones empty; the last one keeps any further NUL bytes).
std::vector<std::string> split_pieces(std::string_view bytes, std::size_t count);

// Sends one connection's bytes to 127.0.0.1:`port`, then reads the answer
// to its end; false when nothing listened.
bool send_loopback_request(int port, const std::string& request);
// The process's private folder for the readers' files.
const std::string& scratch_dir();
// Writes `bytes` to `path` (its folder made), replacing it.
void write_bytes(const std::string& path, std::string_view bytes);
// The loopback server answers every request with this body (HTTP 200,
// JSON content type) until the next call; its base URL.
void serve_body(std::string_view body);
const std::string& loopback_base_url();

// The entries.
void feed_json_reader(std::string_view bytes);
void feed_literal_reader(std::string_view bytes);
void feed_gui_actions(std::string_view bytes);
void feed_finish_judge(std::string_view bytes);
void feed_calculator(std::string_view bytes);
void feed_screen_errand(std::string_view bytes);
void feed_page_text(std::string_view bytes);
void feed_search_output(std::string_view bytes);
void feed_mcp_request(std::string_view bytes);
void feed_mcp_endpoint(std::string_view bytes);
void feed_gateway_stream(std::string_view bytes);
void feed_gateway_reply(std::string_view bytes);
void feed_desk_moves(std::string_view bytes);
void feed_backend_reply(std::string_view bytes);
void feed_site_memory(std::string_view bytes);
void feed_update_manifest(std::string_view bytes);
void feed_patch_doc(std::string_view bytes);
void feed_conversation_store(std::string_view bytes);
void feed_settings(std::string_view bytes);
void feed_checklist(std::string_view bytes);
void feed_recording_files(std::string_view bytes);
void feed_account_token(std::string_view bytes);
void feed_sign_in_listener(std::string_view bytes);

}  // namespace zephra::fuzz
