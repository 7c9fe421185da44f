/*
 * Holds the process's single background request queue and frees any requests still left in it.
 */
#include "spbgreq.h"

CSpBgReqQueue::~CSpBgReqQueue() {
  while (SpBgRequest* request = Get(0)) delete request;
}

CSpBgReqQueue& SpBgQueue() {
  static CSpBgReqQueue queue;
  return queue;
}
