/*
 * Configures logging first, then logs one ready message and exits.
 */
#include "base/log.hpp"

int main() {
  rag::log::configure();
  rag::log::service().info("RAG 微服务就绪");
  return 0;
}
