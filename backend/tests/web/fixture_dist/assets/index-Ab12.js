export const greeting = "¡hola!";
console.log(greeting);
