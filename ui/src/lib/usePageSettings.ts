import { useQuery } from "@tanstack/react-query";
import { pageSettings } from "./shell";

export function usePageSettings() {
  return useQuery({ queryKey: ["pageSettings"], queryFn: pageSettings, staleTime: Infinity, refetchOnWindowFocus: false })
    .data;
}
