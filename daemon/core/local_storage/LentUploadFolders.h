#pragma once
// LentUploadFolders: the root-owned folder (0711) that holds the folders the
// daemon lends to users for their uploads ("upXXXXXX", each the user's), and
// the start-up removal of the ones a previous run left behind.
//
// A lent folder normally goes when its upload ends. A daemon killed during
// an upload leaves it, with copies of the user's files, for good: the next
// start removes every such folder before any upload can lend a new one.
// Each is the user's, who may have put anything in it (links above all):
// it goes through removeTreeWithoutLinks, which removes a link itself and
// never follows one. The parent is reached without a link and must be a
// folder of root's; anything in it that is not named as a lent folder stays.
//
// Start-up thread only (no upload runs yet).

#include <cstddef>
#include <string>

namespace tarsel {

// "<ApplicationRootFolderPath>/LentUploads" under the system root.
std::string lentUploadFoldersParent();

// Removes the lent folders left in `parent`; how many went. A missing parent
// is none; a parent that is a link or not root's folder is left alone.
std::size_t removeLeftoverLentUploadFolders(const std::string& parent);

}  // namespace tarsel
