/*
 * Runs one item through its whole life against the real Secret Service of the session, so it needs
 * a reachable service whose default collection is unlocked.
 */
#include <gtest/gtest.h>

#include "platform/keychain/vault.h"

namespace quorlen::platform {
namespace {

TEST(SecretServiceVault, StoresReadsAndDeletesAnItem) {
  auto vault = make_secret_service_vault();
  auto item = vault->open_item("com.halvicor.quorlen", "provider:azure:test-item");
  ASSERT_NE(item, nullptr) << "no Secret Service reachable";
  // An item left by a run that stopped at a failed ASSERT, before the deletion below, makes this
  // check fail.
  EXPECT_EQ(item->get_password().status, VaultStatus::kAbsent);
  ASSERT_EQ(item->set_password("{\"credential\":\"k1\"}"), VaultStatus::kOk);
  ASSERT_EQ(item->set_password("{\"credential\":\"k2\"}"), VaultStatus::kOk);
  VaultRead read = item->get_password();
  ASSERT_EQ(read.status, VaultStatus::kOk);
  EXPECT_EQ(read.password, "{\"credential\":\"k2\"}");

  // Another account of the same service is another item.
  auto other = vault->open_item("com.halvicor.quorlen", "provider:azure:other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->get_password().status, VaultStatus::kAbsent);

  EXPECT_EQ(item->delete_item(), VaultStatus::kOk);
  EXPECT_EQ(item->get_password().status, VaultStatus::kAbsent);
  // Deleting twice is not a failure: the second call reports kAbsent.
  EXPECT_EQ(item->delete_item(), VaultStatus::kAbsent);
}

}  // namespace
}  // namespace quorlen::platform
