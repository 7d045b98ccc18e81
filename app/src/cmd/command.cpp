/*
 * Ties each command id to its text name and back. The enum value is the index into kNames, and
 * kIds lists the same values in order, so a new command needs its enumerator, its name at the same
 * position and a larger command_count together. Two commands carry data: they have names, but
 * parse_command_name does not accept those, since a bare name could not supply the text or
 * character.
 */
#include "cmd/command.hpp"

namespace zorvik::cmd {

namespace {

// Too many entries do not compile, but too few do, and leave empty names at the end. A swapped
// pair goes unnoticed by the compiler and gives both commands the wrong name.
constexpr std::array<std::string_view, command_count> kNames = {
    "cm_CursorUp", "cm_CursorDown", "cm_PageUp", "cm_PageDown", "cm_GoToFirstFile", "cm_GoToLastFile",
    "cm_GoToParent", "cm_GoToRoot", "cm_GotoPreviousLocalHistory", "cm_GotoNextLocalHistory",
    "cm_OpenDirectory", "cm_SwitchPanels", "cm_SwitchHidden", "cm_RereadSource", "cm_OpenInOtherPanel",
    "cm_OpenNewTab", "cm_CloseCurrentTab", "cm_NextTab", "cm_PrevTab", "cm_FilterSet", "cm_SearchFor",
    "cm_GoToFile", "cm_List", "cm_Edit", "cm_NetworkOpenConnection", "cm_NetworkBrowse", "cm_SyncDirs",
    "cm_AddBookmark", "cm_DirectoryHotlist", "cm_QuickFindChar", "cm_Escape", "cm_MarkPlus",
    "cm_MarkInvert", "cm_SelectAll", "cm_ClearAll", "cm_SpreadSelection", "cm_ShrinkSelection",
    "cm_SelectCurrentExtension", "cm_UnselectCurrentExtension", "cm_CountDirContent", "cm_OpenTerminal",
    "cm_FileProperties", "cm_RenameOnly", "cm_MultiRenameFiles", "cm_Copy", "cm_RenameOrMove", "cm_MkDir",
    "cm_Delete", "cm_DeleteToTrash", "cm_PackFiles", "cm_CopyFullNamesToClip", "cm_PasteFromClipboard",
    "cm_SrcByName", "cm_SrcByExt", "cm_SrcBySize", "cm_SrcByDateTime", "cm_Configuration",
    "cm_KeyboardShortcuts", "cm_About", "cm_CheckForUpdates", "cm_ExitApp",
};

constexpr std::array<CommandId, command_count> make_ids() {
    std::array<CommandId, command_count> ids{};
    // Relies on the enumerators having no explicit values, so they run from 0 to command_count -
    // 1.
    for (std::size_t i = 0; i < command_count; ++i) ids[i] = static_cast<CommandId>(i);
    return ids;
}

constexpr std::array<CommandId, command_count> kIds = make_ids();

}  // namespace

Command Command::go_to_file(std::string name) {
    Command c(CommandId::GoToFile);
    c.text = std::move(name);
    return c;
}

Command Command::quick_find_char(char32_t ch) {
    Command c(CommandId::QuickFindChar);
    c.character = ch;
    return c;
}

// The payload counts only for the command that uses it; text or character left in another command
// does not make it unequal.
bool Command::operator==(const Command& other) const {
    if (id != other.id) return false;
    if (id == CommandId::GoToFile) return text == other.text;
    if (id == CommandId::QuickFindChar) return character == other.character;
    return true;
}

const std::array<CommandId, command_count>& all_command_ids() { return kIds; }

// There is no range check, so id must be a declared enumerator.
std::string_view command_name(CommandId id) { return kNames[static_cast<std::size_t>(id)]; }

std::string_view command_name(const Command& command) { return command_name(command.id); }

bool is_bindable(CommandId id) { return id != CommandId::GoToFile && id != CommandId::QuickFindChar; }

std::optional<Command> parse_command_name(std::string_view name) {
    // Aliases work one way: "cm_AddToSelection" parses to MarkPlus, whose name is then written
    // back as "cm_MarkPlus".
    if (name == "cm_AddToSelection") return Command(CommandId::MarkPlus);
    if (name == "cm_CalcDirSizes") return Command(CommandId::CountDirContent);
    for (CommandId id : kIds) {
        // Without the is_bindable test, "cm_GoToFile" would parse into a command with an empty
        // text.
        if (is_bindable(id) && kNames[static_cast<std::size_t>(id)] == name) return Command(id);
    }
    return std::nullopt;
}

}  // namespace zorvik::cmd
