# Messages between a host (the main program or the viewer) and a plugin
# program. The field order below fixes the wire layout: do not reorder, insert
# or retype fields. The golden-byte tests hold every offset.
@0xe8d06f4d68654727;

$import "/capnp/c++.capnp".namespace("zorvik::plugin_protocol::schema");

struct PluginMessage {
  union {
    hello @0 :Hello;
    request @1 :Request;
    response @2 :Response;
    progress @3 :Progress;
    cancel @4 :Cancel;
    itemDone @5 :ItemDone;
  }
}

# Host to plugin while a request runs: stop the request with this id. The
# plugin still answers it (an Error once it stopped, or its normal answer
# when it had finished).
struct Cancel {
  requestId @0 :UInt64;
}

# Plugin to host during a DownloadBatch: item `index` of the request is done.
struct ItemDone {
  requestId @0 :UInt64;
  index @1 :UInt64;
  failed @2 :Bool;
  kind @3 :UInt16;
  message @4 :Text;
}

struct Hello {
  protocolVersion @0 :UInt32;
  pluginId @1 :Text;
}

struct Request {
  requestId @0 :UInt64;
  op :union {
    list @1 :Text;
    mkdir @2 :Text;
    rename @3 :RenameOp;
    remove @4 :RemoveOp;
    trash @5 :Text;
    read @6 :ReadOp;
    write @7 :WriteOp;
    queryCaps @8 :Void;
    render @9 :RenderOp;
    readRange @10 :ReadRangeOp;
    writeChunk @11 :WriteChunkOp;
    pack @12 :PackOp;
    unlock @13 :Text;
    stat @14 :Text;
    openReadStream @15 :Text;
    readStreamNext @16 :UInt64;
    closeReadStream @17 :UInt64;
    uploadLocal @18 :UploadLocalOp;
    downloadLocal @19 :DownloadLocalOp;
    statTree @20 :Text;
    addLocal @21 :AddLocalOp;
    downloadBatch @22 :DownloadBatchOp;
  }
}

struct Response {
  requestId @0 :UInt64;
  reply :union {
    ok @1 :Void;
    error @2 :ErrorReply;
    entries @3 :List(WireEntry);
    bytes @4 :Data;
    caps @5 :Caps;
    rendered @6 :UInt64;
    entry @7 :WireEntry;
    streamId @8 :UInt64;
    treeStats @9 :TreeStatsReply;
    # A render asked for its first frames (RenderOp.frameLimit) answered with
    # them, and the picture has more: the bytes written, as `rendered`.
    renderedPart @10 :UInt64;
  }
  # With an entries reply: how many records of the listing the plugin could
  # not read and left out (0 otherwise).
  unreadable @11 :UInt32;
}

struct Progress {
  requestId @0 :UInt64;
  itemsDone @1 :UInt64;
  itemName @2 :Text;
}

struct RenameOp {
  from @0 :Text;
  to @1 :Text;
}

struct RemoveOp {
  path @0 :Text;
  recursive @1 :Bool;
}

struct ReadOp {
  path @0 :Text;
  cap @1 :UInt64;
}

struct WriteOp {
  path @0 :Text;
  data @1 :Data;
}

struct RenderOp {
  inputSegment @0 :Text;
  inputLength @1 :UInt64;
  outputSegment @2 :Text;
  outputCapacity @3 :UInt64;
  # At most this many frames of an animation (0: every frame).
  frameLimit @4 :UInt32;
  # The input segment holds only the beginning of a longer file: enough for
  # the first frames of an animation, as a rule. A renderer that cannot work
  # from a beginning answers an error, and the host sends the whole file.
  inputCut @5 :Bool;
  # With animationBudget: the frames from this one (counted from 0) on.
  firstFrame @6 :UInt32;
  # Not 0: the animation comes in batches, each answer as many frames from
  # firstFrame on as the output holds, every frame at the size that keeps all
  # of the animation's frames within this many bytes of RGBA together (and
  # within the renderer's own pixel budget per frame). RenderedPart says that
  # more frames follow. A renderer of single pictures answers as without it.
  animationBudget @7 :UInt64;
}

struct ReadRangeOp {
  path @0 :Text;
  offset @1 :UInt64;
  length @2 :UInt64;
}

struct WriteChunkOp {
  path @0 :Text;
  offset @1 :UInt64;
  data @2 :Data;
}

struct PackOp {
  destination @0 :Text;
  level @1 :Int32;
  encryptNames @2 :Bool;
  progress @3 :Bool;
  volumeSize @4 :UInt64;
  entries @5 :List(PackEntry);
  password @6 :Text;
}

struct PackEntry {
  localPath @0 :Text;
  archiveName @1 :Text;
}

struct UploadLocalOp {
  localSource @0 :Text;
  destination @1 :Text;
  offset @2 :UInt64;
  length @3 :UInt64;
}

struct DownloadLocalOp {
  source @0 :Text;
  localDestination @1 :Text;
  offset @2 :UInt64;
  length @3 :UInt64;
}

struct AddLocalOp {
  progress @0 :Bool;
  entries @1 :List(PackEntry);
}

struct DownloadBatchOp {
  items @0 :List(DownloadItem);
}

struct DownloadItem {
  source @0 :Text;
  localDestination @1 :Text;
  # With `create` (only to a plugin with canCreateBatchFiles) the local file
  # does not exist yet: the plugin creates it exclusively, never through a
  # link, with the permission bits `mode` (less its umask), writes the whole
  # entry, gives it the modification time when `hasMtime`, and fails the
  # item, leaving no file, when the entry's size is not `size`.
  create @2 :Bool;
  mode @3 :UInt32;
  size @4 :UInt64;
  hasMtime @5 :Bool;
  mtimeSecs @6 :Int64;
  mtimeNanos @7 :UInt32;
  # With `create` and a `publishAs`: once the file is whole, closed and
  # given its time, the plugin renames it to `publishAs` (a name in the same
  # folder); an existing file of that name is replaced only with `replace`,
  # else the item fails with AlreadyExists and leaves no file. Without
  # `publishAs` the host names the file.
  publishAs @8 :Text;
  replace @9 :Bool;
}

struct ErrorReply {
  kind @0 :UInt16;
  message @1 :Text;
}

struct Caps {
  canWrite @0 :Bool;
  canTrash @1 :Bool;
  unixPerms @2 :Bool;
  canMkdir @3 :Bool;
  canWriteChunk @4 :Bool;
  locked @5 :Bool;
  canReadRange @6 :Bool;
  canReadStream @7 :Bool;
  canLocalTransfer @8 :Bool;
  canStatTree @9 :Bool;
  canAddLocal @10 :Bool;
  canDownloadBatch @11 :Bool;
  canCreateBatchFiles @12 :Bool;
}

struct WireEntry {
  isDir @0 :Bool;
  isSymlink @1 :Bool;
  hasMtime @2 :Bool;
  mode @3 :UInt32;
  size @4 :UInt64;
  mtime @5 :UInt64;
  name @6 :Text;
}

struct TreeStatsReply {
  byteCount @0 :UInt64;
  fileCount @1 :UInt64;
}
