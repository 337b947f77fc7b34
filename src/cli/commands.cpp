/*
 * Builds the table of every command once, on first use, and answers lookups by command name and by
 * action name. Each entry is a Command built with designated initializers: a help block of
 * synopses, a one-line summary, paragraphs and examples; the names of the options it accepts;
 * per-command overrides of those options' help; and fields such as recordsResult, listsResults and
 * setup. After the entries are built, each one gets its handler from handlerFor by name. The name
 * strings are therefore the link between the table, the handlers and the command word typed on the
 * line.
 */
#include "cli/commands.hpp"

#include "cli/handlers.hpp"

// The table names only the fields each command sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelmor::cli {

namespace {

using L = SetupLevel;

// Entries are pushed in the order that commandTable later exposes them. Nothing here sorts them,
// so any walk over the table sees this order.
std::vector<Command> buildTable() {
  std::vector<Command> t;
  // Matches the 25 entries pushed below, so the vector does not reallocate while it is built.
  t.reserve(25);

  // create takes SET and one or more PATHs. Its only override changes the usage text of to; every
  // other listed option keeps its default wording.
  t.push_back(Command{
      .name = "create",
      .help = {{"SET PATH..."},
               "register a new backup set",
               {"Register a backup set named SET whose sources are the directories PATH. Each "
                "PATH becomes a root named after its last path component. No data is archived; "
                "use 'kelmor run SET' to create the first snapshot.",
                "Remotes given with --to become the set's destinations. The catalog is stored on "
                "the first of them unless --catalog-to says otherwise. A set without --to gets "
                "its destinations from the first run."},
               {"kelmor create docs ~/Documents --to b2",
                "kelmor create photos ~/Pictures --to aws --storage-class DEEP_ARCHIVE"}},
      .options = {"storage-class", "to", "from", "catalog-to", "compression", "compression-level",
                  "prefix", "incremental-storage-class", "chunked", "spool-max",
                  "catalog-passphrase-file"},
      .overrides = {{"to", {.usage = "upload snapshots to REMOTE"}}},
  });

  // configure accepts the same options as create, plus root and baseline, and rewords six of them.
  // The compression, compression-level and prefix overrides spell out the accepted values.
  t.push_back(Command{
      .name = "configure",
      .help = {{"SET"},
               "change the settings of a backup set",
               {"Change the saved settings of SET. Only the given options change; new values "
                "apply to later runs. Existing snapshots are not rewritten.",
                "Use --root NAME=PATH to bind an unbound root, such as one from an imported or "
                "discovered set, to a directory on this computer. A bound root cannot be rebound.",
                "The destinations of an incremental set and a catalog that was already published "
                "can only be changed with 'kelmor move'. Finish pending work before configuring."},
               {"kelmor configure docs --compression gzip",
                "kelmor configure docs --root Documents=~/Documents"}},
      .options = {"root", "baseline", "storage-class", "to", "from", "catalog-to", "compression",
                  "compression-level", "prefix", "incremental-storage-class", "chunked",
                  "spool-max", "catalog-passphrase-file"},
      .overrides = {{"to", {.usage = "upload future snapshots to REMOTE"}},
                    {"catalog-to", {.usage = "where to keep the catalog"}},
                    {"compression", {.usage = "compression: xz, gzip, or bzip2"}},
                    {"compression-level", {.usage = "compression level, 1 to 9"}},
                    {"prefix", {.usage = "name prefix: kelmor or plov"}},
                    {"chunked", {.usage = "upload in chunks; --chunked=false turns it off"}}},
  });

  // run is one of the entries with recordsResult set. Its options include both full and
  // incremental, the archive and catalog passphrase files, and the memory-max, transfer-workers
  // and hash-workers settings that several other entries also list.
  t.push_back(Command{
      .name = "run",
      .help = {{"SET"},
               "create a snapshot and upload it",
               {"Archive the sources of SET, encrypt the archive, and upload it to the set's "
                "remotes. The snapshot is full unless --incremental is given.",
                "An incremental snapshot stores the changes since the baseline snapshot and needs "
                "exactly one remote. Removed paths and type changes are confirmed first.",
                "The local archive is deleted after a verified upload, unless --output or "
                "--keep-archive is given. If no source changed, no snapshot is created.",
                "If a run is interrupted, run it again or use 'kelmor retry' to resume it. "
                "Options must match the interrupted run, and the same archive passphrase is "
                "required."},
               {"kelmor run docs", "kelmor run docs --incremental"}},
      .options = {"full", "incremental", "output", "storage-class", "assume-yes", "to", "from",
                  "compression", "compression-level", "prefix", "archive-mode", "chunked",
                  "spool-max", "keep-archive", "passphrase-file", "catalog-passphrase-file",
                  "memory-max", "transfer-workers", "hash-workers"},
      .overrides = {{"output", {.usage = "keep the archive at FILE, which must not exist"}},
                    {"storage-class", {.usage = "AWS storage class of this snapshot"}},
                    {"to", {.usage = "upload to REMOTE (default: the set's remotes)"}}},
      .recordsResult = true,
  });

  // retry sets recordsResult and keeps every option's default wording. archive here is the option
  // that points at a moved archive, not the archive command further down.
  t.push_back(Command{
      .name = "retry",
      .help = {{"SET"},
               "resume the pending operation of a set",
               {"Resume the interrupted operation of SET. Completed archives and finished uploads "
                "are reused. If nothing is pending but registry copies are out of date, they are "
                "repaired.",
                "Use --archive FILE if the completed archive of a pending run was moved."},
               {"kelmor retry docs", "kelmor retry docs --archive /mnt/spare/docs.tar.xz.gpg"}},
      .options = {"archive", "to", "from", "keep-archive", "catalog-passphrase-file"},
      .recordsResult = true,
  });

  // list takes no positional arguments, shown by its empty synopsis list, and sets listsResults.
  // remote appears in no other entry's options, and the from override ties from to it.
  t.push_back(Command{
      .name = "list",
      .help = {{},
               "list known backup sets",
               {"Print the name and ID of every set in local state. A set whose catalog has not "
                "been opened yet is shown as '(locked catalog)'; refer to it by its ID.",
                "To find sets created on another computer, run 'kelmor catalog sync' first."},
               {"kelmor list"}},
      .options = {"remote", "from", "to", "catalog-passphrase-file"},
      .overrides = {{"from", {.usage = "remotes to search with --remote"}}},
      .listsResults = true,
  });

  // status sets listsResults. format is not among its options but still gets an override, which
  // names the four output formats and plain as the default.
  t.push_back(Command{
      .name = "status",
      .help = {{"[SET]"},
               "show the state, size, and cost of backup sets",
               {"Show the condition, snapshot count, stored size, and estimated yearly storage "
                "cost of every set, or of SET only.",
                "Values come from local state. Use --refresh to query the remotes for archive "
                "availability; no retrieval is requested. A '-' marks a value that is unknown, "
                "not zero."},
               {"kelmor status", "kelmor status docs --refresh", "kelmor status --format csv"}},
      .options = {"refresh", "from", "to"},
      .overrides = {{"format",
                     {.usage = "output format: plain, table, csv, or json (default: plain)"}}},
      .listsResults = true,
  });

  // cleanup has two synopses, one for a named SET and one for --all. It sets neither recordsResult
  // nor listsResults and leaves setup at its default.
  t.push_back(Command{
      .name = "cleanup",
      .help = {{"SET", "--all"},
               "delete local archive copies that are stored remotely",
               {"Delete the archive copies kept in the local state of SET, or of every set with "
                "--all, once a remote copy has been verified. Remote objects and archives outside "
                "the state directory are never touched.",
                "Sets with pending or unresolved work are skipped. The files are listed and "
                "confirmed before deletion."},
               {"kelmor cleanup docs --dry-run", "kelmor cleanup --all --assume-yes"}},
      .options = {"all", "dry-run", "assume-yes", "to", "from"},
  });

  // delete takes one or more SETs. Besides the remote selectors to and from, its options are now,
  // dry-run and assume-yes, and dry-run is reworded for deletion.
  t.push_back(Command{
      .name = "delete",
      .help = {{"SET... [--now]"},
               "move sets to the trash, or delete them permanently",
               {"Move each SET to the trash. A set in the trash keeps its data and can be "
                "restored with undelete, but cannot be backed up, moved or changed. After "
                "[backup] trash_period, default 24h, the first kelmor command that can reach the "
                "set's catalog remote deletes it. The period is measured by the bucket's clock. "
                "Storage is billed until then.",
                "With --now, or when trash_period is 0, delete each SET permanently: every stored "
                "version of its archives, catalog and registry records on every configured "
                "remote, and its local state. Imported archives are deleted too, unless another "
                "set on this computer uses them or may use them, or they changed after the "
                "import. Each set name must be typed to confirm.",
                "The catalog of each SET must be open on this computer, so that imported archives "
                "can be found. A deletion that cannot reach every configured remote continues "
                "with the next kelmor command that can."},
               {"kelmor delete docs", "kelmor delete docs photos --now",
                "kelmor delete docs --now --dry-run"}},
      .options = {"now", "dry-run", "assume-yes", "to", "from"},
      .overrides = {{"dry-run", {.usage = "list what would be deleted, and delete nothing"}}},
  });

  // undelete takes one or more SETs and accepts only to and from.
  t.push_back(Command{
      .name = "undelete",
      .help = {{"SET..."},
               "restore sets from the trash",
               {"Take each SET out of the trash before its trash period ends and before its "
                "deletion starts. Nothing was deleted, so the set is restored exactly."},
               {"kelmor undelete docs"}},
      .options = {"to", "from"},
  });

  // history sets listsResults. Like browse, restore and the other readers of a set's catalog, it
  // accepts catalog-passphrase-file for a catalog not yet open on this computer.
  t.push_back(Command{
      .name = "history",
      .help = {{"SET"},
               "list the snapshots of a set",
               {"List the completed snapshots of SET, newest first, with their type, size, and "
                "remote copies.",
                "If the catalog is encrypted and not yet open on this computer, it is downloaded "
                "and the catalog passphrase is requested."},
               {"kelmor history docs", "kelmor history docs --refresh"}},
      .options = {"refresh", "to", "from", "catalog-passphrase-file"},
      .listsResults = true,
  });

  // browse sets listsResults and keeps the default wording of every option it lists.
  t.push_back(Command{
      .name = "browse",
      .help = {{"SET"},
               "list the files in a snapshot",
               {"List the entries of a snapshot of SET, by default the latest. Without --path the "
                "roots are listed; without --recursive only the direct children of the path are "
                "listed.",
                "If the catalog is encrypted and not yet open on this computer, it is downloaded "
                "and the catalog passphrase is requested."},
               {"kelmor browse docs", "kelmor browse docs --path Documents --recursive",
                "kelmor browse docs --snapshot ID"}},
      .options = {"snapshot", "path", "recursive", "to", "from", "catalog-passphrase-file"},
      .listsResults = true,
  });

  // restore has two synopses: the normal restore and the --cancel form. It is the only entry that
  // lists archive-passphrase-file next to passphrase-file, and its into override covers both
  // forms.
  t.push_back(Command{
      .name = "restore",
      .help = {{"SET --into DIR", "SET --cancel [--into DIR]"},
               "restore a snapshot into a directory",
               {"Restore a snapshot of SET, by default the latest, into DIR. DIR may exist; "
                "existing files are never replaced. An incremental snapshot is restored together "
                "with the snapshots it depends on.",
                "Archives are read from local copies when possible, otherwise from the remotes in "
                "--from order. Objects in cold storage must be retrieved first, which may be "
                "charged; this is confirmed interactively or with --request-retrieval.",
                "With --cancel, unfinished restore tasks of SET are dropped, optionally only those "
                "for DIR. Restored files and downloaded data are kept, and retrievals already "
                "requested continue."},
               {"kelmor restore docs --into ~/recovered", "kelmor restore docs --snapshot ID --into .",
                "kelmor restore docs --cancel"}},
      .options = {"into", "snapshot", "cancel", "from", "to", "passphrase-file",
                  "archive-passphrase-file", "catalog-passphrase-file", "request-retrieval",
                  "retrieval", "days", "memory-max", "transfer-workers", "hash-workers"},
      .overrides = {{"into", {.usage = "restore into DIR; with --cancel, limit to DIR"}},
                    {"from", {.usage = "read from REMOTE, in order (default: set's remotes)"}}},
      .recordsResult = true,
  });

  // import has three synopses, one for each source form its help describes. Its baseline override
  // sets value as well as usage; it is the only override in the table with a value.
  t.push_back(Command{
      .name = "import",
      .help = {{"SET --file FILE", "SET --file FILE --from REMOTE [--key KEY]",
                "SET --from REMOTE --key KEY"},
               "add an existing full archive to a set",
               {"Add an existing full archive as a snapshot of SET. SET is created if it does not "
                "exist.",
                "With --file only, the local archive is imported. With --file and --from, the "
                "archive is also associated with its uploaded copy at KEY, which is checked by "
                "size, or by content with --deep-verify; nothing is uploaded. With --from and "
                "--key only, the object is downloaded and imported.",
                "Imported roots are not bound to local directories. Use --root, or 'kelmor "
                "configure SET --root', before running backups."},
               {"kelmor import old-docs --file old-backup.tar.gz.gpg",
                "kelmor import old-docs --from b2 --key backups/old-backup.tar.gz.gpg"}},
      .options = {"file", "key", "root", "baseline", "date", "deep-verify", "from", "to",
                  "passphrase-file", "catalog-passphrase-file", "request-retrieval", "retrieval",
                  "days", "memory-max", "transfer-workers", "hash-workers"},
      .overrides = {{"baseline",
                     {.usage = "use as the next incremental's baseline", .value = "new"}},
                    {"from", {.usage = "remotes holding the archive, tried in order"}}},
      .recordsResult = true,
  });

  // move sets recordsResult and rewords to and from: to names the new remote, and from names the
  // set's current ones.
  t.push_back(Command{
      .name = "move",
      .help = {{"SET --to REMOTE"},
               "copy the history of a set to another remote",
               {"Copy every snapshot and the catalog of SET to REMOTE, verify the copies, and "
                "make REMOTE the set's destination. Copies on the old remotes are kept. Sets with "
                "chunked snapshots cannot be moved.",
                "Because --to limits bucket access, name the current remotes with --from. Objects "
                "in cold storage must be retrieved first."},
               {"kelmor move docs --from aws --to b2"}},
      .options = {"assume-yes", "to", "from", "catalog-passphrase-file", "request-retrieval",
                  "retrieval", "days", "memory-max", "transfer-workers", "hash-workers"},
      .overrides = {{"to", {.usage = "the new remote"}},
                    {"from", {.usage = "the set's current remotes"}}},
      .recordsResult = true,
  });

  // archive is the first entry with setup set, to L::Local, where L is the SetupLevel alias above;
  // most entries leave setup at its default. It lists storage-class but rewords it as ignored.
  t.push_back(Command{
      .name = "archive",
      .help = {{"PATH..."},
               "create a standalone encrypted archive",
               {"Write an encrypted, compressed tar archive of PATH without registering a set. "
                "The output file must not exist.",
                "The output is an OpenPGP message holding a compressed tar archive, so gpg and tar "
                "can also read it."},
               {"kelmor archive ~/Documents",
                "kelmor archive ~/Documents --output documents.tar.xz.gpg"}},
      .options = {"output", "storage-class", "compression", "compression-level", "prefix",
                  "archive-mode", "passphrase-file", "memory-max", "transfer-workers",
                  "hash-workers"},
      .overrides = {{"output",
                     {.usage = "write to FILE (default: PREFIX-TIME.tar.EXT.gpg in the current "
                               "directory)"}},
                    {"storage-class", {.usage = "ignored"}}},
      .setup = L::Local,
  });

  // decrypt also uses L::Local and takes only output, passphrase-file and memory-max. The output
  // override names its default file.
  t.push_back(Command{
      .name = "decrypt",
      .help = {{"FILE"},
               "decrypt an archive to a compressed tar file",
               {"Decrypt the archive FILE and write the compressed tar file it contains. The "
                "output file must not exist. Use 'kelmor extract' to unpack files instead."},
               {"kelmor decrypt documents.tar.xz.gpg",
                "kelmor decrypt documents.tar.xz.gpg --output documents.tar.xz"}},
      .options = {"output", "passphrase-file", "memory-max"},
      .overrides = {{"output", {.usage = "write to FILE (default: NAME.tar.EXT next to the input)"}}},
      .setup = L::Local,
  });

  // extract uses L::Local like decrypt, with into in place of output.
  t.push_back(Command{
      .name = "extract",
      .help = {{"FILE --into DIR"},
               "unpack an archive into a new directory",
               {"Unpack FILE into DIR, which must not exist. FILE may be an encrypted archive or a "
                "compressed tar file; the passphrase is only requested for encrypted input."},
               {"kelmor extract documents.tar.xz.gpg --into ~/recovered"}},
      .options = {"into", "passphrase-file", "memory-max"},
      .setup = L::Local,
  });

  // upload's storage-class override sets group to "Options" as well as usage. Only this entry and
  // the storage-class command give an override a group.
  t.push_back(Command{
      .name = "upload",
      .help = {{"FILE --to REMOTE..."},
               "upload a file to remote buckets",
               {"Upload FILE to every remote named by --to, in parallel. No backup set is "
                "involved. An existing object is only replaced with --force."},
               {"kelmor upload documents.tar.xz.gpg --to b2",
                "kelmor upload documents.tar.xz.gpg --to aws,b2 --key backups/documents.gpg"}},
      .options = {"key", "force", "storage-class", "to", "from", "memory-max", "transfer-workers",
                  "hash-workers"},
      .overrides = {{"key", {.usage = "object key (default: the file name)"}},
                    {"storage-class",
                     {.usage = "AWS storage class (default: STANDARD)", .group = "Options"}},
                    {"to", {.usage = "upload to REMOTE"}}},
  });

  // download takes a KEY and lists to alongside from. Its output and from overrides describe this
  // command's defaults and its order of trying remotes.
  t.push_back(Command{
      .name = "download",
      .help = {{"KEY --from REMOTE..."},
               "download an object from remote buckets",
               {"Download the object KEY from the first remote in --from that has it. The output "
                "file must not exist."},
               {"kelmor download backups/documents.gpg --from b2",
                "kelmor download backups/documents.gpg --from b2,aws --output documents.gpg"}},
      .options = {"output", "from", "to", "memory-max", "transfer-workers", "hash-workers"},
      .overrides = {{"output", {.usage = "write to FILE (default: the last component of KEY)"}},
                    {"from", {.usage = "remotes to download from, tried in order"}}},
  });

  // catalog is one of two entries with actions; state is the other. Each action holds a name, its
  // synopsis, a summary, the option names it accepts and its help paragraphs. The command's
  // options are exactly the union of its seven actions' option lists. In the command-line code,
  // checkAction rejects a catalog line whose first argument is not one of these action names, and
  // help on a command with actions can take the action as a second topic word.
  t.push_back(Command{
      .name = "catalog",
      .help = {{"ACTION [SET]"},
               "discover, open, and synchronize catalogs",
               {"A catalog records the snapshots and files of a set. It is kept in local state "
                "and, unless the set is local-only, encrypted on a remote. These actions manage "
                "catalogs; they never restore files.",
                "Run 'kelmor help catalog ACTION' for the options of one action."},
               {"kelmor catalog sync --from b2", "kelmor catalog unlock ID",
                "kelmor catalog sync docs"}},
      .actions =
          {
              {"sync",
               "[SET]",
               "discover sets, or synchronize one catalog",
               {"from", "to", "all", "catalog-passphrase-file"},
               {"Without SET, search the remotes for sets and download their catalog metadata. "
                "No passphrase is needed. --all is the same as giving no SET.",
                "With SET, merge remote changes into the local catalog and publish local changes. "
                "This writes to the catalog remote."}},
              {"unlock",
               "SET",
               "open a downloaded catalog",
               {"catalog-passphrase-file"},
               {"Decrypt the downloaded catalog of SET so that history, browse, and restore can "
                "read it. Makes no cloud requests. Requires the catalog passphrase; archives stay "
                "encrypted."}},
              {"resolve",
               "SET",
               "review or settle catalog conflicts",
               {"from", "to", "keep", "authority", "assume-yes", "catalog-passphrase-file"},
               {"Without options, show the metadata that differs between the local and remote "
                "catalogs of SET.",
                "With --keep, settle the differences using local or remote values. With "
                "--authority, make the catalog on REMOTE the authoritative one. Both histories "
                "are preserved."}},
              {"pull",
               "SET",
               "replace the local catalog with the remote one",
               {"from", "to", "catalog-passphrase-file"},
               {"Replace the local catalog of SET with the remote catalog. The previous local "
                "catalog is kept."}},
              {"push",
               "SET",
               "publish local catalog changes",
               {"from", "to", "catalog-passphrase-file"},
               {"Publish the pending local catalog changes of SET to its catalog remote."}},
              {"reconcile",
               "SET",
               "merge compatible catalog histories",
               {"from", "to", "catalog-passphrase-file"},
               {"Merge the local and remote histories of SET when they do not conflict."}},
              {"abandon",
               "SET",
               "discard the local work of a pending operation",
               {},
               {"Discard the local work of the pending operation of SET. The catalog and remote "
                "objects are kept; spooled chunks may be deleted."}},
          },
      .options = {"all", "keep", "authority", "assume-yes", "from", "to",
                  "catalog-passphrase-file"},
      .overrides = {{"all", {.usage = "same as sync without SET"}},
                    {"from", {.usage = "search or access only REMOTE"}}},
  });

  // The storage-class command shares its name with the storage-class option, which it also lists.
  // The override makes that option the same as --class and puts it in the "Options" group.
  t.push_back(Command{
      .name = "storage-class",
      .help = {{"SET --class CLASS"},
               "change the AWS storage class of a snapshot",
               {"Change the storage class of the AWS objects of one snapshot of SET, by default "
                "the latest. Objects in a cold class may need to be retrieved first.",
                "CLASS is one of STANDARD, STANDARD_IA, ONEZONE_IA, INTELLIGENT_TIERING, "
                "GLACIER_IR, GLACIER, DEEP_ARCHIVE, or REDUCED_REDUNDANCY."},
               {"kelmor storage-class docs --class DEEP_ARCHIVE",
                "kelmor storage-class docs --snapshot ID --class STANDARD"}},
      .options = {"class", "snapshot", "storage-class", "to", "from", "catalog-passphrase-file"},
      .overrides = {{"storage-class", {.usage = "same as --class", .group = "Options"}}},
      .recordsResult = true,
  });

  // check tests the remotes named by --to. from is listed too, and to gets its own usage text.
  t.push_back(Command{
      .name = "check",
      .help = {{"--to REMOTE..."},
               "test access to remote buckets",
               {"For each remote, write a small object under kelmor/check/, read its metadata and "
                "content back, and delete it. Each step is reported as OK, FAILED, or SKIPPED. An "
                "object that could not be deleted is named in the report.",
                "A bucket with a default Object Lock retention is not written to, and its check "
                "fails."},
               {"kelmor check --to aws,b2"}},
      .options = {"to", "from", "memory-max", "transfer-workers", "hash-workers"},
      .overrides = {{"to", {.usage = "test REMOTE"}}},
  });

  // state is the only entry using L::Bare. It has a single action, migrate, whose synopsis is
  // empty. Its command-level paragraph list is empty, and the action carries the text.
  t.push_back(Command{
      .name = "state",
      .help = {{"migrate"},
               "move local state from the legacy location",
               {},
               {"kelmor state migrate", "kelmor state migrate --state-dir /srv/kelmor"}},
      .actions = {{"migrate",
                   "",
                   "move local state from the legacy location",
                   {},
                   {"Move local state from the legacy location, USER_CONFIG/kelmor/state-v2, to "
                    "the current one: the --state-dir directory, the [catalog] directory setting, "
                    "or DATA/kelmor/state.",
                    "Archives are moved without re-encryption. A destination that already holds "
                    "state is never merged into; choose an empty one with --state-dir. No cloud "
                    "access is needed."}}},
      .setup = L::Bare,
  });

  // help lists no options and no overrides. showInformation in the command-line code answers a
  // help command before any handler runs, but this entry still gets a handler below, like every
  // other entry.
  t.push_back(Command{
      .name = "help",
      .help = {{"[COMMAND [ACTION]]"},
               "show help for a command",
               {"Show the options and examples of COMMAND, or of one catalog or state ACTION. "
                "Without arguments, list all commands. 'kelmor COMMAND --help' is equivalent."},
               {"kelmor help run", "kelmor help catalog unlock"}},
  });

  // version lists no options. showInformation answers it together with the --version flag.
  t.push_back(Command{
      .name = "version",
      .help = {{},
               "show version information",
               {"Print the version and the source revision of this build."},
               {"kelmor version", "kelmor --version"}},
  });

  // Handlers are attached after every entry exists and are looked up by name, so a new entry gets
  // its run from handlerFor without a change to this loop.
  for (Command& c : t) c.run = handlerFor(c.name);
  return t;
}

// A function-local static: buildTable runs once, on the first call, and C++ runs that
// initialization only once even if first calls overlap. The vector never changes afterwards, so
// pointers returned by findCommand and findAction stay valid until exit.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = buildTable();
  return commands;
}

}  // namespace

// A linear search in declaration order. It returns nullptr for an unknown action and for every
// name on a command without actions.
const HelpAction* Command::findAction(std::string_view action) const {
  for (const HelpAction& a : actions)
    if (a.name == action) return &a;
  return nullptr;
}

// A read-only view of the whole table, valid for the life of the program.
std::span<const Command> commandTable() { return table(); }

// An empty name returns nullptr at once. resolveCommand yields an empty name when no command word
// was given, and Execute passes that name here.
const Command* findCommand(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const Command& c : table())
    if (c.name == name) return &c;
  return nullptr;
}

// A fixed list matched exactly and kept apart from the table, so a renamed command must also be
// renamed here. catalog covers all of its actions.
bool trashedSetAllowed(std::string_view command) {
  for (std::string_view c :
       {"restore", "browse", "history", "status", "list", "catalog", "delete", "undelete"})
    if (c == command) return true;
  return false;
}

}  // namespace kelmor::cli
