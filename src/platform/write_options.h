// The option sets that the service passes with its write requests: which fields of an item
// carry values or changed, and how a creation, modification or deletion is to be applied.
#pragma once

#include "platform/option_set.h"

namespace NorvaneFiles {

struct ItemFieldsTag {};
using NSFileProviderItemFields = OptionSet<ItemFieldsTag>;
namespace ItemFields {
inline constexpr NSFileProviderItemFields contents{1};
inline constexpr NSFileProviderItemFields filename{2};
inline constexpr NSFileProviderItemFields parentItemIdentifier{4};
inline constexpr NSFileProviderItemFields lastUsedDate{8};
inline constexpr NSFileProviderItemFields tagData{16};
inline constexpr NSFileProviderItemFields favoriteRank{32};
inline constexpr NSFileProviderItemFields creationDate{64};
inline constexpr NSFileProviderItemFields contentModificationDate{128};
inline constexpr NSFileProviderItemFields fileSystemFlags{256};
inline constexpr NSFileProviderItemFields extendedAttributes{512};
inline constexpr NSFileProviderItemFields typeAndCreator{1024};
}  // namespace ItemFields

struct CreateItemOptionsTag {};
using NSFileProviderCreateItemOptions = OptionSet<CreateItemOptionsTag>;
namespace CreateItemOptions {
inline constexpr NSFileProviderCreateItemOptions mayAlreadyExist{1};
inline constexpr NSFileProviderCreateItemOptions deletionConflicted{2};
}  // namespace CreateItemOptions

struct ModifyItemOptionsTag {};
using NSFileProviderModifyItemOptions = OptionSet<ModifyItemOptionsTag>;
namespace ModifyItemOptions {
inline constexpr NSFileProviderModifyItemOptions mayAlreadyExist{1};
}  // namespace ModifyItemOptions

struct DeleteItemOptionsTag {};
using NSFileProviderDeleteItemOptions = OptionSet<DeleteItemOptionsTag>;
namespace DeleteItemOptions {
inline constexpr NSFileProviderDeleteItemOptions recursive{1};
}  // namespace DeleteItemOptions

}  // namespace NorvaneFiles
