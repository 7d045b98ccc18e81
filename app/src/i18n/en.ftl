# Zorvik: English message catalogue.

## toolbar
toolbar-terminal = Terminal
toolbar-attributes = Attributes
toolbar-search = Search
toolbar-pack = Pack
toolbar-bookmark-add = Add bookmark
toolbar-bookmarks = Bookmarks
toolbar-connect = Connect
toolbar-network = Network
toolbar-sync = Sync
toolbar-settings = Settings
toolbar-about = About
toolbar-update-available = Update Available

## fnbar
fnbar-help = Help
fnbar-rename = Rename
fnbar-view = View
fnbar-edit = Edit
fnbar-copy = Copy
fnbar-move = Move
fnbar-mkdir = MkDir
fnbar-delete = Delete
fnbar-quit = Quit

## copy
copy-suffix = Copy
copy-move-title-copy = Copy
copy-move-title-move = Move
copy-move-from = from { $path }
copy-move-n-items = { $count } items
copy-move-to = to
copy-move-to-dir = to directory

## about
about-thanks = Thank you for using Zorvik!
about-licenses-heading = Third-party licences
about-close = Close
about-copyright = © 2026 The Zorvik developers
about-disclaimer = Zorvik is provided "as is", without warranty of any kind. The Zorvik developers are not liable for any damage or loss of data arising from its use.

## button
button-cancel = Cancel
button-ok = OK
button-close = Close
button-apply = Apply

## delete
delete-title-permanent = Delete permanently
delete-title-trash = Move to trash
delete-n-items = { $count } items
delete-confirm-permanent = Delete
delete-confirm-trash = Trash
delete-note-permanent = This cannot be undone.
delete-note-trash = Items will be moved to the system trash.

## mkdir
mkdir-title = Create directory
mkdir-in = in { $dir }
mkdir-name-placeholder = name
mkdir-confirm = Create

## filter
filter-title = Set display filter
filter-hint = Mask (semicolon-separated; empty to clear)
filter-apply = Apply

## quit
quit-title = Operation in progress
quit-note = Quit now? The in-progress file will be removed from the destination.
quit-wait = Wait
quit-confirm = Cancel & Quit

## rename
rename-title = Rename
rename-placeholder = new name
rename-confirm = Rename
rename-conflict-title = Target exists
rename-conflict-exists = "{ $name }" already exists in this folder.
rename-conflict-overwrite = Renaming { $name } will overwrite it.
rename-conflict-confirm = Overwrite

## mask
mask-select-title = Select files
mask-unselect-title = Unselect files
mask-select-confirm = Select
mask-unselect-confirm = Unselect
mask-hint = Mask (semicolon-separated; e.g. *.rs;*.toml — matches files and folders; empty means * = everything)

## editor
editor-title = No editor configured
editor-file = File: { $name }
editor-type = Type: { $mime }
editor-instructions = Enter the command for editing '{ $mime }' files (the file path is appended automatically):
editor-placeholder = e.g.  code  or  subl  or  gedit
editor-confirm = Save & Open

## password
password-title = Password required
password-placeholder = password
password-show = Show password
password-unlock = Unlock

## bookmarks
bookmarks-title = Bookmarks
bookmarks-empty = No bookmarks yet — press Ctrl+D in a directory to add one.

## plugin
plugin-install-title = Install plugin?
plugin-install-trust = Only install plugins from sources you trust.
plugin-install-warn-1 = Plugins are native programs. Once installed, a plugin runs
plugin-install-warn-2 = with your user permissions and can read or modify any file
plugin-install-warn-3 = you can. zorvik does not verify or sandbox plugin code.
plugin-install-source = Source:
plugin-install-size = Size:
plugin-install-sha = SHA-256:
plugin-install-target = Install to:
plugin-install-ack = I understand the risk and trust this plugin.
plugin-install-confirm = Install

## attr
attr-title = File attributes
attr-no-files = (no files selected)
attr-n-files = { $count } files selected:
attr-more = … and { $count } more
attr-octal = Octal:

## conflict
conflict-title = Target already exists
conflict-title-n = Target already exists  ({ $index } of { $total })
conflict-question = Skip this one and continue, or overwrite it?
conflict-hint = ← → to move focus · Enter to confirm · Esc to cancel
conflict-skip = Skip
conflict-skip-all = Skip all
conflict-overwrite = Overwrite
conflict-overwrite-all = Overwrite all

## connection
connection-title = Open network connection
connection-save = Save connection
connection-name = Connection name
connection-name-placeholder = e.g. Work file server
connection-connect = Connect

## network
network-title = Network shares
network-empty = No saved shares. Use Connect… to add one.
network-edit = Edit

## sync
sync-title = Synchronize directories
sync-compare-by = Compare by:
sync-mode-namesize = Name + Size
sync-mode-namesizetime = Name + Size + Time
sync-hint = Click a row to cycle direction:  →  ←  ·
sync-count = { $count } file(s) will be copied.
sync-confirm = Synchronize

## multirename
multirename-title = Multi-rename
multirename-name-help = Name  [N]=stem  [N4:]=from4  [N:4]=first4  [N2:5]=range  [E]=ext  [C]=counter  [P]=folder  [YMD] [YYYY] [YY] [MM] [DD] [HH] [mm] [SS]
multirename-ext = Extension
multirename-counter-start = Counter start
multirename-step = Step
multirename-digits = Digits
multirename-search = Search (regex)
multirename-replace = Replace
multirename-case = Case:
multirename-case-none = None
multirename-case-upper = UPPER
multirename-case-lower = lower
multirename-case-title-first = Title First
multirename-case-title-all = Title All
multirename-conflicts = { $count } conflict(s) — those rows are skipped.
multirename-to-rename = { $count } file(s) to rename.
multirename-confirm = Rename

## pack
pack-title = Pack files
pack-no-packer = No packer plugin that can create archives is available.
pack-summary-one = Packing { $name }
pack-summary-n = Packing { $count } items
pack-name = Name
pack-name-placeholder = archive name
pack-archive-type = Archive type
pack-compression-level = Compression level
pack-encrypt = Encrypt archive (password-protect)
pack-password = Password
pack-password-placeholder = required
pack-reveal = Reveal password
pack-confirm-password = Confirm password
pack-confirm-password-placeholder = re-enter password
pack-passwords-mismatch = Passwords do not match.
pack-encrypt-names = Also encrypt file names (hides the file list from anyone without the password)
pack-chunk-help = Split into volumes (e.g. 100M; empty = single file). Type 4G for the FAT32 maximum — that is the cap.
pack-chunk-placeholder = single volume
pack-confirm = Pack
pack-symlinks-title = Symbolic links found
pack-symlinks-found = The selection contains { $count } symbolic link(s).
pack-symlinks-skipped = If you continue, the links will be SKIPPED — they will not be included in the archive. No archive format supported here can store a link, and their targets are not copied in their place.
pack-symlinks-and-more = … and { $count } more
pack-symlinks-continue = Pack without links

## help
help-title = Keyboard shortcuts
help-close = Close (Esc)
help-section-fkeys = Function keys
help-section-nav = Navigation
help-section-tabs = Tabs
help-section-selection = Selection
help-section-tools = Tools
help-cmd-help = This help
help-cmd-rename = Rename
help-cmd-view = View file
help-cmd-edit = Edit file
help-cmd-copy = Copy
help-cmd-move = Move
help-cmd-mkdir = Create directory
help-cmd-delete = Delete (to trash)
help-cmd-delete-permanent = Delete permanently
help-cmd-quit = Quit
help-cmd-cursor-up = Cursor up
help-cmd-cursor-down = Cursor down
help-cmd-cursor-pageup = Page up
help-cmd-cursor-pagedown = Page down
help-cmd-cursor-home = First entry
help-cmd-cursor-end = Last entry
help-cmd-enter = Open folder, archive or file
help-cmd-parent = Parent folder
help-cmd-history-back = Back in history
help-cmd-history-forward = Forward in history
help-cmd-switch-panels = Switch panels
help-cmd-open-other = Open in the other panel
help-cmd-root = Go to the root folder
help-cmd-new-tab = New tab
help-cmd-close-tab = Close tab
help-cmd-next-tab = Next tab
help-cmd-prev-tab = Previous tab
help-cmd-mark-toggle = Mark or unmark the entry
help-cmd-mark-plus = Select by mask
help-cmd-mark-minus = Unselect by mask
help-cmd-mark-invert = Invert the selection
help-cmd-mark-all = Select all
help-cmd-unmark-all = Unselect all
help-cmd-calc-dir-sizes = Count folder sizes
help-cmd-multirename = Multi-rename
help-cmd-pack = Pack into an archive
help-cmd-switch-hidden = Show or hide hidden files
help-cmd-filter = Set display filter
help-cmd-search = Find files
help-cmd-bookmark-add = Bookmark this folder
help-cmd-bookmark-list = Show bookmarks
help-cmd-escape = Close the dialog or clear the selection
help-note-encrypted-label = (prompted)
help-note-encrypted = Enter encrypted archive → password dialog opens automatically

## settings
settings-title = Settings
settings-reset-keybindings = Reset all keybindings
settings-cat-general = General
settings-cat-theme = Theme
settings-cat-plugins = Plugins
settings-cat-editors = Editors
settings-cat-keybindings = Keybindings
settings-cat-misc = Misc
settings-language = Language
settings-language-desc = Switches the UI language. Effective on next launch.
settings-behaviour = Behaviour
settings-auto-close = Close progress dialog automatically when a job finishes
settings-refresh-delay = Auto-refresh delay (seconds)
settings-refresh-delay-desc = Minimum seconds between panel refreshes triggered by the filesystem watcher. First event always refreshes immediately.
settings-size-jobs = Parallel folder-size jobs
settings-size-jobs-desc = How many folders are measured at once when counting folder sizes (Space on a folder, or count-all-folders). Minimum 1.
settings-size-format = Data size formatting
settings-size-format-desc = Controls how file and folder sizes are shown everywhere in the app (panel list, status bar, job queue, plugin install).
settings-size-decimals = Decimal places
settings-size-unit-base = Unit base
settings-size-unit-decimal = Decimal (1000, kB/MB/GB/TB)
settings-size-unit-binary = Binary (1024, iB/kiB/MiB/GiB/TiB)
settings-size-preview = Preview: {$example}
settings-terminal = Terminal emulator
settings-terminal-desc = Command used to open a terminal here (Linux). Leave empty to auto-detect.
settings-theme = Theme
settings-theme-desc = System follows your OS light/dark setting. Editing any color below switches to Custom.
settings-theme-system = System
settings-theme-light = Light
settings-theme-dark = Dark
settings-theme-custom = Custom
settings-custom-colors = Custom colors
settings-custom-colors-desc = Click a swatch to open the color picker.
settings-color-primary = Primary
settings-reset-colors = Reset colors to dark defaults
settings-plugins = Plugins
settings-plugins-none = No plugins discovered.
settings-plugins-desc = Uncheck to disable a discovered plugin.
settings-plugins-trust = ⚠  Only install plugins from sources you trust. A plugin is a native executable that runs with your user privileges.
settings-install = Install plugin…
settings-installing = Installing…
settings-install-failed = Install failed: { $error }
settings-remove = Remove
settings-editors = External editors
settings-editors-desc = Map MIME types to editor commands. First match wins. File path is appended automatically.
settings-editors-none = No editors configured.
settings-editors-mime-placeholder = MIME pattern  (e.g. text/*)
settings-editors-cmd-placeholder = Editor command  (e.g. code)
settings-add = Add
settings-shortcuts = Keyboard shortcuts
settings-shortcuts-desc = Click Rebind, then press the new key chord (Esc cancels).
settings-capturing = press a key…  (Esc cancels)
settings-rebind = Rebind
settings-performance = Performance
settings-log-level = Log level
settings-log-level-desc = Minimum severity written to the rolling daily log. Takes effect on next launch; the ZORVIK_LOG environment variable still overrides it when set.
settings-log-filters = Logging filters
settings-quiet-toolkit-logs = Quiet toolkit logs
settings-quiet-toolkit-logs-desc = Only warnings and errors of the GUI toolkit, graphics and window-system modules reach the log. Takes effect on next launch.
settings-startup = Startup
settings-single-instance = Only one instance at a time
settings-single-instance-desc = Launching the app again brings the running window to the front instead of opening a second one. Only applies to the installed app (.app / AppImage); development builds always allow multiple instances.
settings-updates = Updates
settings-auto-check-updates = Check for updates on startup
settings-auto-check-updates-desc = Periodically checks the update server when the app launches. You're always asked before anything is downloaded or installed.

## search
search-title = Find files
search-under = under { $path }
search-mask-placeholder = file mask (e.g. *.txt;*.md)
search-exclude-placeholder = exclude (e.g. node_modules;.git;*.log)
search-find-content = Find text in files
search-query-placeholder = text or pattern…
search-mode-literal = Literal
search-mode-regex = Regex
search-mode-hex = Hex
search-case = Case sensitive
search-word = Whole word
search-negative = Files NOT containing
search-status-idle = Enter a mask and press Enter to search.
search-status-running = Searching… ({ $count } found)
search-status-done = Found { $count } result(s).
search-status-cancelled = Cancelled. { $count } partial result(s).
search-status-error = Error: { $error }
search-stop = Stop
search-preview = F3 Preview
search-edit = F4 Edit
search-show-in-panel = Show in panel
search-search = Search
search-failures = ⚠ { $count } file(s) could not be inspected
search-view-log = View log

## panel
panel-col-name = Name
panel-col-ext = Ext
panel-col-size = Size
panel-col-date = Date
panel-col-attrs = Attrs
panel-loading = Loading…
panel-error = Error: { $error }

## alert
alert-cannot-open-terminal = Cannot open terminal
alert-connection-failed = Connection failed
alert-mkdir-failed = Could not create folder
alert-rename-failed = Rename failed
alert-editor-launch-failed = Editor launch failed
alert-editor-parse-body = Could not parse editor command '{ $command }'
alert-editor-run-body = Could not run '{ $command }': { $error }
alert-files-not-modified = Some files could not be modified
alert-cannot-open-editing = Cannot open for editing
alert-no-editor-body = No editor is configured for '{ $mime }'. You can add one in Settings → External editors.
alert-no-connection-plugins = No connection plugins
alert-no-connection-plugins-body = No connection-capable plugins are installed.
alert-no-packer-plugins = No packer plugins
alert-no-packer-plugins-body = No packer plugin that can create archives is installed or enabled.
alert-pack-failed = Pack failed
alert-pack-failed-body = The '{ $packer }' packer plugin is no longer available.
alert-view-failed = View failed
alert-view-stage-body = Could not stage file for viewer: { $error }
alert-view-manifest-body = Could not prepare viewer manifest: { $error }
alert-could-not-unlock = Could not unlock archive
alert-drive-mount-failed = Mount failed
alert-drive-eject-failed = Eject failed
alert-trash-denied = Trash is not accessible
alert-trash-denied-body = Reading the trash directories was not permitted.

## drive
drive-eject-tooltip = Eject
drive-trash-tooltip = Trash
drive-mount-tooltip = Mount

## tab
tab-trash = Trash
tab-search = Search results

## drawer
drawer-preparing = Preparing… { $files } files, { $bytes }
drawer-done = Done
drawer-cancelled = Cancelled
drawer-error = Error: { $error }
drawer-remove = Remove
drawer-cancel-all = Cancel all
job-done-with-errors = { $count ->
    [one] Done with 1 error: { $errors }
   *[other] Done with { $count } errors: { $errors }
}
job-move-kept-with-errors = { $count ->
    [one] Move incomplete, the sources were kept: 1 error: { $errors }
   *[other] Move incomplete, the sources were kept: { $count } errors: { $errors }
}
job-errors-more = … and { $count } more
job-no-space = Not enough free space in { $folder }: { $needed } needed, { $free } free

## op
op-copy = Copy { $name }
op-move = Move { $name }
op-delete = Delete { $name }
op-trash = Trash { $name }
op-pack = Pack { $name }

## update
update-available-title = Update available
update-available-body = Version { $version } is available.
update-notes-heading = Release notes
update-download = Download
update-later = Later
update-restart = Restart now
update-retry = Retry
update-close = Close
update-downloading = Downloading…
update-ready = Update downloaded. Restart to apply it.
update-failed = Update failed: { $error }
update-up-to-date-title = No updates
update-up-to-date-body = You're running the latest version ({ $version }).
update-check-failed-title = Update check failed
alert-task-failed = A background task failed
update-wait-for-jobs = Wait until the file operations have finished, then restart.
update-relaunch-failed = The update was applied but the app couldn't relaunch automatically. Please restart it manually.

# Settings page: refused values and the install confirmation without a digest
settings-value-refused = Not saved: enter a whole number of at least 1.
plugin-install-no-digest = The file could not be read, so its SHA-256 is unknown; it cannot be checked and will not be installed.
# Pack and attributes dialogs: the existing-archive question and the input checks
pack-exists = { $name } already exists. Press Overwrite to replace it, or Cancel.
pack-overwrite = Overwrite
pack-volume-invalid = Not a size: a whole number, optionally followed by K, M or G.
attr-octal-invalid = Octal bits: up to four digits 0–7, at most 7777. The bits were left unchanged.

## connection warnings
connection-cleartext-warning = FTP sends the user name, the password and every file unencrypted: anyone on the network can read them.

## multi-rename outcome
alert-multirename-failed = Some files were not renamed
multirename-failed-line = { $from } → { $to }: { $error }
multirename-stranded-line = { $name } is now named { $now }

## synchronize: refusals
sync-side-left = left
sync-side-right = right
alert-sync-cannot-compare = Cannot compare the folders
alert-sync-loading-body = The { $side } panel is still reading { $path }. Try again once it shows the folder.
alert-sync-unreadable-body = The { $side } panel could not read { $path }: { $error }
alert-sync-panel-moved = Nothing was synchronized
alert-sync-panel-moved-body = The { $side } panel no longer shows { $path }, the folder that was compared. Open Synchronize again to compare the folders shown now.
pack-destination = Will be written to { $path }
status-items = { $count } items
status-items-size = { $count } items ({ $size })
status-marked = { $marked } of { $count } files selected
status-marked-size = { $marked } of { $count } files selected ({ $chosen } of { $size })
status-hidden = [hidden]
status-filter = filter: { $text }
status-find = find: { $text }
status-listing-cut = listing cut at { $count } entries
status-unreadable = { $count ->
    [one] 1 listing line could not be read
   *[other] { $count } listing lines could not be read
}
update-applied-relaunch-failed = The update was applied but the app couldn't relaunch automatically ({ $error }). Please restart it manually.
update-not-applied = The update was not applied: { $error }. This version is still installed.
terminal-launch-failed = Failed to launch '{ $command }': { $error }
terminal-launch-failed-env = Failed to launch '{ $command }' (from $TERMINAL): { $error }
terminal-not-found = No terminal emulator found. Set one in Settings → General.
command-line-placeholder = shell command…
drag-n-files = Dragging { $count } files…
alert-not-supported = Not supported
alert-terminal-local-only = Open terminal is only available on the local filesystem.
alert-attributes-local-only = File attributes can only be edited on the local filesystem.
alert-pack-local-only = Packing works on files of the local filesystem.
connection-no-plugin = No plugin is installed for '{ $plugin }'.
settings-terminal-none = No terminal found — enter a command
settings-choose-plugin = Select plugin binary
command-cursorup = Cursor up
command-cursordown = Cursor down
command-pageup = Page up
command-pagedown = Page down
command-gotofirstfile = First entry
command-gotolastfile = Last entry
command-gotoparent = Parent folder
command-gotoroot = Root folder
command-gotopreviouslocalhistory = Back in history
command-gotonextlocalhistory = Forward in history
command-opendirectory = Open
command-switchpanels = Switch panels
command-switchhidden = Show hidden files
command-rereadsource = Reload
command-openinotherpanel = Open in the other panel
command-opennewtab = New tab
command-closecurrenttab = Close tab
command-nexttab = Next tab
command-prevtab = Previous tab
command-filterset = Filter
command-searchfor = Search
command-gotofile = Go to file
command-list = View file
command-edit = Edit file
command-networkopenconnection = Connect
command-networkbrowse = Browse the network
command-syncdirs = Synchronize folders
command-addbookmark = Add bookmark
command-directoryhotlist = Bookmarks
command-quickfindchar = Quick search
command-escape = Cancel
command-markplus = Select by mask
command-markinvert = Invert selection
command-selectall = Select all
command-clearall = Clear selection
command-spreadselection = Select group
command-shrinkselection = Unselect group
command-selectcurrentextension = Select this extension
command-unselectcurrentextension = Unselect this extension
command-countdircontent = Folder size
command-openterminal = Open terminal
command-fileproperties = Attributes
command-renameonly = Rename
command-multirenamefiles = Multi-rename
command-copy = Copy
command-renameormove = Move
command-mkdir = New folder
command-delete = Delete
command-deletetotrash = Move to trash
command-packfiles = Pack
command-copyfullnamestoclip = Copy full names
command-pastefromclipboard = Paste
command-srcbyname = Sort by name
command-srcbyext = Sort by extension
command-srcbysize = Sort by size
command-srcbydatetime = Sort by date
command-configuration = Settings
command-keyboardshortcuts = Keyboard shortcuts
command-about = About
command-checkforupdates = Check for updates
command-exitapp = Quit
command-addtoselection = Select
command-calcdirsizes = Folder sizes
alert-copy-refused = Cannot copy
alert-move-refused = Cannot move
alert-target-read-only = { $path } is read-only: nothing can be copied or moved into it.
alert-onto-itself = { $path } cannot be copied or moved onto itself.
alert-mkdir-parent-missing = The folder { $path } does not exist.
connection-no-keyring = no keyring is available
alert-password-not-saved = Password not saved
alert-password-not-saved-body = The connection was saved without its password: { $error }. You will be asked for it when you connect.
path-bar-cannot-go = Cannot go there
path-bar-other-server = That address is on another server. Open it with Connect to server.
path-bar-not-absolute = Type a whole path, beginning with “/” or “~”.
alert-tab-archive = Could not reopen the archive
alert-tab-archive-body = The tab in { $path } shows the archive's folder instead: { $error }
alert-tab-archive-no-plugin = its plugin could not be started
alert-bookmark-unreachable = Cannot open the bookmark
alert-bookmark-no-connection = No saved connection reaches { $location }. Save the connection again, then open the bookmark.
alert-editor-not-local = { $name } is inside an archive or on a server. Copy it to a local folder (F5) to edit it there.
rename-old-target-kept = { $target } now holds the renamed entry, but what it held before could not be removed and is left as { $kept }: { $error }
