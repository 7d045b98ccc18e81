// The user commands of the main window and their stable "cm_" names, as used
// by key bindings and button-bar entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::cmd {

// In the fixed order of the name table and the settings list.
enum class CommandId : std::uint8_t {
    CursorUp, CursorDown, PageUp, PageDown, GoToFirstFile, GoToLastFile, GoToParent, GoToRoot,
    GotoPreviousLocalHistory, GotoNextLocalHistory, OpenDirectory, SwitchPanels, SwitchHidden,
    RereadSource, OpenInOtherPanel, OpenNewTab, CloseCurrentTab, NextTab, PrevTab, FilterSet,
    SearchFor, GoToFile, List, Edit, NetworkOpenConnection, NetworkBrowse, SyncDirs, AddBookmark,
    DirectoryHotlist, QuickFindChar, Escape, MarkPlus, MarkInvert, SelectAll, ClearAll,
    SpreadSelection, ShrinkSelection, SelectCurrentExtension, UnselectCurrentExtension,
    CountDirContent, OpenTerminal, FileProperties, RenameOnly, MultiRenameFiles, Copy,
    RenameOrMove, MkDir, Delete, DeleteToTrash, PackFiles, CopyFullNamesToClip,
    PasteFromClipboard, SrcByName, SrcByExt, SrcBySize, SrcByDateTime, Configuration,
    KeyboardShortcuts, About, CheckForUpdates, ExitApp,
};

inline constexpr std::size_t command_count = 61;

// A command; cm_GoToFile carries a text and cm_QuickFindChar one character.
struct Command {
    CommandId id = CommandId::CursorUp;
    std::string text;          // cm_GoToFile only
    char32_t character = 0;    // cm_QuickFindChar only

    Command() = default;
    Command(CommandId command) : id(command) {}  // NOLINT: a plain command converts implicitly
    static Command go_to_file(std::string name);
    static Command quick_find_char(char32_t c);

    bool operator==(const Command& other) const;
};

// Every command id in table order.
const std::array<CommandId, command_count>& all_command_ids();

// The command's name from the table, for every command.
std::string_view command_name(const Command& command);
std::string_view command_name(CommandId id);

// Whether the command can be named in key bindings and button-bar entries
// (every command but the two that carry data).
bool is_bindable(CommandId id);

// Accepts exactly the bindable names plus the aliases "cm_AddToSelection"
// and "cm_CalcDirSizes"; no trimming, case-sensitive.
std::optional<Command> parse_command_name(std::string_view name);

}  // namespace zorvik::cmd
