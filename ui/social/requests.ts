// Answers to received friend requests. They are kept by the friends page for
// as long as it is open, keyed by the sender, so a row drawn again (after the
// search field was used and cleared) shows the answer already given.
export type RequestAnswer = "accept" | "decline";

export interface RequestState {
  /** The answer under way. */
  busy?: RequestAnswer;
  /** The label that replaces the buttons once an answer has come back. */
  outcome?: string;
}

export const ACCEPT_LABEL = "Принять";
export const DECLINE_LABEL = "Отклонить";
export const ACCEPTED_LABEL = "Заявка принята";
export const DECLINED_LABEL = "Заявка отклонена";
export const ANSWER_FAILED_LABEL = "Ошибка";

/** Whether a press may answer the request: nothing under way and no answer yet. */
export const canAnswer = (state: RequestState | undefined): boolean => !state?.busy && state?.outcome === undefined;

/** The row's state once the service has answered. */
export function answered(answer: RequestAnswer, ok: boolean): RequestState {
  if (!ok) return { outcome: ANSWER_FAILED_LABEL };
  return { outcome: answer === "accept" ? ACCEPTED_LABEL : DECLINED_LABEL };
}
