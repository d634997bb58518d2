#pragma once

// One conversation's full model history: user messages, model output, tool
// calls and tool results, as plain item records in the form they are handed
// to the model.
//
// Threads: a conversation's store is written by the chat worker of its
// running turn while the GUI thread saves it (to_dict) and repairs it after a
// stop. Every operation holds the store's own mutex for its whole length, so
// each sees and leaves one consistent state.
//
// Records: an item record is never changed once stored. The store keeps each
// record behind a shared pointer to const, so model inputs, the persisted
// snapshot and listings share records instead of copying them; an operation
// that needs an altered record (image pruning) makes a new one.

#include "app/utils/json_text.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::agents {

// Images held in the history above which the model input is pruned.
inline constexpr int IMAGE_PRUNE_THRESHOLD = 15;
// Newest images a pruned model input keeps.
inline constexpr int IMAGE_KEEP_LAST = 10;

// One stored item record, shared read-only.
using HistoryItem = std::shared_ptr<const Json>;
using HistoryItems = std::vector<HistoryItem>;

// Wraps a record for sharing.
HistoryItem make_item(Json record);
// A JSON array holding copies of the records (for callers that need one value).
Json items_to_json(const HistoryItems& items);

// The text without U+200B, U+200C, U+200D, U+2060, U+FEFF and U+00AD.
std::string _strip_zero_width(std::string_view text);

// The persisted form of a store ("mm" of a conversation object): the item
// records in order (shared with the store, never changed), the compress count
// and the compressed summary.
struct HistoryRecord {
    HistoryItems items;
    std::int64_t compress_count = 0;
    std::string compressed_summary;

    // {"items": [...], "compress_count": n, "compressed_summary": "..."}
    Json to_json() const;
    // Appends the same object as JSON text in the file form (", " and ": ",
    // non-ASCII written as itself) without copying the records.
    void write_json(std::string& out) const;
};

// Result of the tagged plain transcript.
struct TranscriptText {
    std::string text;
    std::vector<std::string> screenshot_urls;
};

class HistoryKeeper final {
public:
    HistoryKeeper();
    HistoryKeeper(const HistoryKeeper&) = delete;
    HistoryKeeper& operator=(const HistoryKeeper&) = delete;

    // --- appends ----------------------------------------------------------
    // Zero-width characters are removed from the text; with at least one
    // image the content becomes [input_text (only for non-empty text),
    // input_image...], otherwise the plain text.
    void add_user_message(std::string_view content, const std::vector<std::string>& image_urls = {});
    // Appends nothing for an empty text.
    void add_assistant_message(std::string_view content);
    // Appends one item per output record (a JSON array of objects), without
    // its "status" and "pending_safety_checks". A record that is not an
    // object stops the operation with std::invalid_argument there; the
    // records before it stay appended. Anything but an array is refused
    // before anything is appended.
    void add_response_output(const Json& output_items);
    void add_function_call_output(std::string_view call_id, std::string_view output,
                                  const std::vector<std::string>& image_urls = {});
    void add_computer_call_output(std::string_view call_id, std::string_view screenshot_url);

    // --- read-outs --------------------------------------------------------
    HistoryItems items() const;
    std::size_t count() const;
    // The newest item's "role" when non-empty, else its "type"; nothing for an
    // empty store or an item with neither. A non-text value is a type error
    // (std::invalid_argument).
    std::optional<std::string> last_item_type() const;
    // Images the history would show the model (screenshots, tool-result
    // images, user images).
    int count_screenshots() const;

    // --- model input --------------------------------------------------------
    // The full model input: the compressed-summary exchange when one is
    // recorded, then the uncompressed items.
    HistoryItems get_api_messages() const;
    // Whether the next model call starts a new prune point (the caller lists
    // the pruned input then).
    bool needs_image_pruning() const;
    // The model input keeping only the newest IMAGE_KEEP_LAST images; records
    // the prune point and prints the prune notice when it removed images.
    HistoryItems build_pruned_input();
    // The input every model call sends: the pruned input whenever the history
    // holds more than IMAGE_PRUNE_THRESHOLD images, else get_api_messages().
    // Unlike build_pruned_input it neither prints nor moves the prune point,
    // so requests stay bounded on every call, not only at prune points.
    HistoryItems get_model_input() const;
    // References of the newest screenshot outputs, at most IMAGE_KEEP_LAST,
    // oldest first.
    std::vector<std::string> _get_recent_screenshot_urls() const;

    // --- repair -------------------------------------------------------------
    // Removes every call whose call id has no output and every output whose
    // call id has no call. True when something was removed.
    bool close_dangling_tool_calls();

    // --- size, compression, transcript ----------------------------------------
    std::int64_t estimate_tokens() const;
    bool needs_compression(std::int64_t threshold = 100000) const;
    // std::out_of_range when up_to_index is beyond the items (nothing
    // changes then); a cut at or below the current count changes nothing.
    void compress(std::string_view summary, std::int64_t up_to_index);
    TranscriptText get_uncompressed_text(std::optional<std::int64_t> start = std::nullopt,
                                         std::optional<std::int64_t> end = std::nullopt,
                                         std::int64_t max_result_chars = 0,
                                         std::int64_t keep_screenshot_urls = 0) const;

    // --- display records ------------------------------------------------------
    Json get_display_messages() const;

    // --- persistence ----------------------------------------------------------
    // Snapshot taken under the lock; shares the immutable records.
    HistoryRecord to_dict() const;
    // A new store from a persisted record. Only an object is accepted
    // (std::invalid_argument otherwise). Values of the wrong kind never make
    // it fail: what is valid loads, the original record is set aside (see
    // set_aside_folder) and one console line says so.
    static std::shared_ptr<HistoryKeeper> from_dict(const Json& data);
    // The same, moving the records out of `data` when it is read whole (a
    // record with a problem is set aside as it came).
    static std::shared_ptr<HistoryKeeper> from_dict(Json&& data);
    // Empties items, compression and prune state; keeps the cached prompt.
    void clear();

    // --- debug listing --------------------------------------------------------
    // Writes the listing of `items` (all stored items when null) to standard
    // output, but only in developer mode or dev mode: the listing holds user
    // text, file contents and secrets.
    void debug_print(const HistoryItems* items = nullptr, std::string_view tag = "API") const;
    // The listing text itself, whatever the mode.
    std::string format_debug_listing(const HistoryItems* items = nullptr,
                                     std::string_view tag = "API") const;

    // --- per-run state ----------------------------------------------------------
    std::optional<std::string> cached_system_prompt() const;
    void set_cached_system_prompt(std::string prompt);
    // The conversation's system prompt for this run: the cached one, else
    // what `build` answers, which is kept from then on. `build` runs without
    // the lock held (it may ask the back end); its exceptions reach the
    // caller and nothing is cached then.
    std::string resolve_system_prompt(const std::function<std::string()>& build);

    std::int64_t compress_count() const;
    std::string compressed_summary() const;
    std::optional<int> screenshots_at_last_prune() const;

private:
    static std::shared_ptr<HistoryKeeper> _from_record(const Json& data, bool take);
    int count_screenshots_locked() const;
    HistoryItems api_messages_locked() const;
    HistoryItems pruned_locked(const HistoryItems& msgs, int* dropped) const;

    mutable std::mutex mutex_;
    std::vector<HistoryItem> _items;
    std::int64_t _compress_count = 0;
    std::string _compressed_summary;
    std::optional<int> _screenshots_at_last_prune;
    std::optional<std::string> _cached_system_prompt;
};

// Folder where from_dict sets aside a persisted record it could not fully
// read (created on demand): "set_aside" in the user's data folder. Each
// record goes to a new file "history-<time>.data", scrambled like the
// conversation file (crypto's `decrypt` gives back the record's JSON text).
std::filesystem::path history_set_aside_folder();

// The shortened form of an image reference used by the debug listing: a data
// URI becomes its header and its size in KiB, anything else stays.
std::string _fmt_image_ref(std::string_view url);

}  // namespace zephra::agents
