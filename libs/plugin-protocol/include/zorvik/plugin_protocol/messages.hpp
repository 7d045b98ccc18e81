// The in-memory form of the plugin protocol's messages, shared by hosts and
// plugin programs. Every text, byte buffer and list is an owned copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zorvik::plugin_protocol {

// The protocol version sent in Hello.
inline constexpr std::uint32_t kProtocolVersion = 1;

// Error kinds of an Error reply; u16 on the wire, values 0 to 9.
enum class PluginErrorKind : std::uint8_t {
    Other = 0,
    NotFound = 1,
    NotADirectory = 2,
    AlreadyExists = 3,
    ReadOnly = 4,
    Unsupported = 5,
    TooLarge = 6,
    PasswordRequired = 7,
    WrongPassword = 8,
    PermissionDenied = 9,
};
inline constexpr std::uint16_t kMaxPluginErrorKind = 9;

// "Other", "NotFound", ... (for logs and test output).
std::string_view plugin_error_kind_name(PluginErrorKind kind);

// The thirteen flags of a Caps reply, in wire order (bit i = flag i).
struct Capabilities {
    bool can_write = false;
    bool can_trash = false;
    bool unix_perms = false;
    bool can_mkdir = false;
    bool can_write_chunk = false;
    bool locked = false;
    bool can_read_range = false;
    bool can_read_stream = false;
    bool can_local_transfer = false;
    bool can_stat_tree = false;
    bool can_add_local = false;
    bool can_download_batch = false;
    // DownloadBatch items may ask the plugin to create their files.
    bool can_create_batch_files = false;

    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// One directory entry as it travels on the wire.
struct WireEntry {
    std::string name;
    std::optional<std::uint64_t> mtime;  // whole seconds since the Unix epoch
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // full Unix mode word (type and permission bits)
    bool is_dir = false;
    bool is_symlink = false;
    friend bool operator==(const WireEntry&, const WireEntry&) = default;
};

// One item of a pack or add-local request.
struct PackEntry {
    std::string local_path;    // a file or folder on the local disk
    std::string archive_name;  // its '/'-separated name inside the archive
    friend bool operator==(const PackEntry&, const PackEntry&) = default;
};

struct TreeStats {
    std::uint64_t byte_count = 0;
    std::uint64_t file_count = 0;
    friend bool operator==(const TreeStats&, const TreeStats&) = default;
};

// One file of a DownloadBatch request.
struct DownloadItem {
    std::string source;             // a file in the plugin's file system
    std::string local_destination;  // an existing local file it is written into, from its start
    // The plugin creates local_destination itself (exclusively, not through
    // a link) with the permission bits `mode` less its umask, writes the
    // whole entry and gives it `mtime`; an entry whose size is not `size`
    // fails the item and leaves no file. Only to a plugin that reports
    // can_create_batch_files.
    bool create = false;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime_secs;
    std::uint32_t mtime_nanos = 0;
    // With `create`: the name the whole file is renamed to (empty: the host
    // names it), replacing a file there only with `replace`.
    std::string publish_as;
    bool replace = false;
    friend bool operator==(const DownloadItem&, const DownloadItem&) = default;
};

// Request kinds, numbered as on the wire.
enum class OpKind : std::uint16_t {
    List = 0,
    Mkdir = 1,
    Rename = 2,
    Remove = 3,
    Trash = 4,
    Read = 5,
    Write = 6,
    QueryCaps = 7,
    Render = 8,
    ReadRange = 9,
    WriteChunk = 10,
    Pack = 11,
    Unlock = 12,
    Stat = 13,
    OpenReadStream = 14,
    ReadStreamNext = 15,
    CloseReadStream = 16,
    UploadLocal = 17,
    DownloadLocal = 18,
    StatTree = 19,
    AddLocal = 20,
    DownloadBatch = 21,
};
inline constexpr std::uint16_t kMaxOpKind = 21;

// "List", "Mkdir", ...
std::string_view op_kind_name(OpKind kind);

// One request. Build it from a member: Op op = Op::List{"/a"};
struct Op {
    struct List { std::string path; friend bool operator==(const List&, const List&) = default; };
    struct Mkdir { std::string path; friend bool operator==(const Mkdir&, const Mkdir&) = default; };
    struct Rename {
        std::string from;
        std::string to;
        friend bool operator==(const Rename&, const Rename&) = default;
    };
    struct Remove {
        std::string path;
        bool recursive = false;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    struct Trash { std::string path; friend bool operator==(const Trash&, const Trash&) = default; };
    struct Read {
        std::string path;
        std::uint64_t cap = 0;  // largest file size the caller accepts
        friend bool operator==(const Read&, const Read&) = default;
    };
    struct Write {
        std::string path;
        std::string data;  // the whole new content
        friend bool operator==(const Write&, const Write&) = default;
    };
    struct QueryCaps { friend bool operator==(const QueryCaps&, const QueryCaps&) = default; };
    struct Render {
        std::string input_segment;  // shared-memory segment holding the input bytes
        std::uint64_t input_length = 0;
        std::string output_segment;  // shared-memory segment the renderer writes into
        std::uint64_t output_capacity = 0;
        std::uint32_t frame_limit = 0;  // at most this many frames of an animation; 0: every frame
        bool input_cut = false;         // the input is only the beginning of the file
        // Not 0: frames from first_frame on, as many as the output holds, each
        // at the size that keeps the whole animation within this many bytes
        // of RGBA; RenderedPart when more follow.
        std::uint32_t first_frame = 0;
        std::uint64_t animation_budget = 0;
        friend bool operator==(const Render&, const Render&) = default;
    };
    struct ReadRange {
        std::string path;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        friend bool operator==(const ReadRange&, const ReadRange&) = default;
    };
    struct WriteChunk {
        std::string path;
        std::uint64_t offset = 0;
        std::string data;
        friend bool operator==(const WriteChunk&, const WriteChunk&) = default;
    };
    struct Pack {
        std::string destination;  // the archive to create
        std::vector<PackEntry> entries;
        std::string password;  // empty: none
        std::uint64_t volume_size = 0;
        std::int32_t level = 0;  // index into the manifest's compression_levels
        bool progress = false;   // the caller wants Progress messages
        bool encrypt_names = false;
        friend bool operator==(const Pack&, const Pack&) = default;
    };
    struct Unlock { std::string password; friend bool operator==(const Unlock&, const Unlock&) = default; };
    struct Stat { std::string path; friend bool operator==(const Stat&, const Stat&) = default; };
    struct OpenReadStream {
        std::string path;
        friend bool operator==(const OpenReadStream&, const OpenReadStream&) = default;
    };
    struct ReadStreamNext {
        std::uint64_t stream_id = 0;
        friend bool operator==(const ReadStreamNext&, const ReadStreamNext&) = default;
    };
    struct CloseReadStream {
        std::uint64_t stream_id = 0;
        friend bool operator==(const CloseReadStream&, const CloseReadStream&) = default;
    };
    struct UploadLocal {
        std::string local_source;  // a path on the local disk
        std::string destination;   // a path in the plugin's file system
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        friend bool operator==(const UploadLocal&, const UploadLocal&) = default;
    };
    struct DownloadLocal {
        std::string source;             // a path in the plugin's file system
        std::string local_destination;  // a path on the local disk
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        friend bool operator==(const DownloadLocal&, const DownloadLocal&) = default;
    };
    struct StatTree { std::string path; friend bool operator==(const StatTree&, const StatTree&) = default; };
    struct AddLocal {
        std::vector<PackEntry> entries;
        bool progress = false;
        friend bool operator==(const AddLocal&, const AddLocal&) = default;
    };
    // Whole files copied out to local files in one request, in the order the
    // plugin reads them best; each item's outcome comes as an ItemDone
    // message, then the Response (Ok, or the Error that ended the batch).
    struct DownloadBatch {
        std::vector<DownloadItem> items;
        friend bool operator==(const DownloadBatch&, const DownloadBatch&) = default;
    };

    // Alternatives in wire order: index() == the wire kind.
    using Value = std::variant<List, Mkdir, Rename, Remove, Trash, Read, Write, QueryCaps, Render, ReadRange,
                               WriteChunk, Pack, Unlock, Stat, OpenReadStream, ReadStreamNext, CloseReadStream,
                               UploadLocal, DownloadLocal, StatTree, AddLocal, DownloadBatch>;
    Value value;

    Op() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Op> && std::is_constructible_v<Value, T &&>)
    Op(T&& member) : value(std::forward<T>(member)) {}

    OpKind kind() const { return static_cast<OpKind>(value.index()); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    T* get_if() { return std::get_if<T>(&value); }
    friend bool operator==(const Op&, const Op&) = default;
};

// Reply kinds, numbered as on the wire.
enum class ReplyKind : std::uint16_t {
    Ok = 0,
    Error = 1,
    Entries = 2,
    Bytes = 3,
    Caps = 4,
    Rendered = 5,
    Entry = 6,
    StreamId = 7,
    TreeStats = 8,
    RenderedPart = 9,
};
inline constexpr std::uint16_t kMaxReplyKind = 9;

// "Ok", "Error", "Entries", ... (the names appear in the host's error texts).
std::string_view reply_kind_name(ReplyKind kind);

// The answer inside a Response. Build it from a member: Reply r = Reply::Ok{};
struct Reply {
    struct Ok { friend bool operator==(const Ok&, const Ok&) = default; };
    struct Error {
        PluginErrorKind kind = PluginErrorKind::Other;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct Entries {
        std::vector<WireEntry> entries;
        // Records of the listing the plugin could not read and left out.
        std::uint32_t unreadable = 0;
        friend bool operator==(const Entries&, const Entries&) = default;
    };
    struct Bytes {
        std::string data;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };
    struct Caps {
        Capabilities caps;
        friend bool operator==(const Caps&, const Caps&) = default;
    };
    struct Rendered {
        std::uint64_t bytes_written = 0;
        friend bool operator==(const Rendered&, const Rendered&) = default;
    };
    struct Entry {
        WireEntry entry;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    struct StreamId {
        std::uint64_t stream_id = 0;
        friend bool operator==(const StreamId&, const StreamId&) = default;
    };
    struct TreeStats {
        plugin_protocol::TreeStats stats;
        friend bool operator==(const TreeStats&, const TreeStats&) = default;
    };
    // The first frames of a render with a frame limit; the picture has more.
    struct RenderedPart {
        std::uint64_t bytes_written = 0;
        friend bool operator==(const RenderedPart&, const RenderedPart&) = default;
    };

    // Alternatives in wire order: index() == the wire kind.
    using Value = std::variant<Ok, Error, Entries, Bytes, Caps, Rendered, Entry, StreamId, TreeStats, RenderedPart>;
    Value value;

    Reply() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Reply> && std::is_constructible_v<Value, T &&>)
    Reply(T&& member) : value(std::forward<T>(member)) {}

    ReplyKind kind() const { return static_cast<ReplyKind>(value.index()); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    T* get_if() { return std::get_if<T>(&value); }
    friend bool operator==(const Reply&, const Reply&) = default;
};

// The greeting of a plugin (PluginMessage::Hello).
struct HelloMessage {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string plugin_id;  // the id of the plugin's manifest
    friend bool operator==(const HelloMessage&, const HelloMessage&) = default;
};

// The root of every message.
struct PluginMessage {
    using Hello = HelloMessage;
    struct Request {
        std::uint64_t request_id = 0;
        Op op;
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Response {
        std::uint64_t request_id = 0;
        Reply reply;
        friend bool operator==(const Response&, const Response&) = default;
    };
    struct Progress {
        std::uint64_t request_id = 0;
        std::uint64_t items_done = 0;
        std::string item_name;  // name inside the archive of the current item
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    // The host asks the plugin to stop the request `request_id`.
    struct Cancel {
        std::uint64_t request_id = 0;
        friend bool operator==(const Cancel&, const Cancel&) = default;
    };
    // One item of a DownloadBatch request is done: copied, or failed with
    // the error (kind, message).
    struct ItemDone {
        std::uint64_t request_id = 0;
        std::uint64_t index = 0;
        bool failed = false;
        PluginErrorKind kind = PluginErrorKind::Other;
        std::string message;
        friend bool operator==(const ItemDone&, const ItemDone&) = default;
    };

    // Alternatives in wire order: 0 Hello, 1 Request, 2 Response, 3 Progress,
    // 4 Cancel, 5 ItemDone.
    using Value = std::variant<Hello, Request, Response, Progress, Cancel, ItemDone>;
    Value value;

    PluginMessage() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, PluginMessage> && std::is_constructible_v<Value, T &&>)
    PluginMessage(T&& member) : value(std::forward<T>(member)) {}

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    T* get_if() { return std::get_if<T>(&value); }
    friend bool operator==(const PluginMessage&, const PluginMessage&) = default;
};

}  // namespace zorvik::plugin_protocol
