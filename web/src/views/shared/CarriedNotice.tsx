import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import type { MessageKey, MessageValues } from "../../i18n/catalogue";
import { useI18n } from "../../i18n/I18nProvider";
import "./forms.css";

interface Carried {
  key: MessageKey;
  values?: MessageValues;
  // The view shown when it came: it is said there only.
  view: string;
}

const CarryContext = createContext<(key: MessageKey, values?: MessageValues) => void>(() => {});
const CarriedContext = createContext<Carried | null>(null);

// What a view still has to say once the user has left it, as work it started on the way out
// ends: the view the user is in when it ends says it, once; leaving that view drops it.
export function CarriedNoticeProvider({ view, children }: { view: string; children: ReactNode }) {
  const [carried, setCarried] = useState<Carried | null>(null);
  const shownView = useRef(view);
  shownView.current = view;
  const carry = useCallback((key: MessageKey, values?: MessageValues) => {
    setCarried({ key, values, view: shownView.current });
  }, []);
  useEffect(() => {
    setCarried((held) => (held !== null && held.view !== view ? null : held));
  }, [view]);
  return (
    <CarryContext.Provider value={carry}>
      <CarriedContext.Provider value={carried !== null && carried.view === view ? carried : null}>
        {children}
      </CarriedContext.Provider>
    </CarryContext.Provider>
  );
}

// Says a text in the view the user is in, even when the caller's view has closed.
export function useCarryNotice() {
  return useContext(CarryContext);
}

// Above the view, in view however far it scrolls.
export function CarriedNotice() {
  const { t } = useI18n();
  const carried = useContext(CarriedContext);
  if (carried === null) return null;
  return (
    <p className="notice action-notice carried-notice" role="status">
      {t(carried.key, carried.values)}
    </p>
  );
}
